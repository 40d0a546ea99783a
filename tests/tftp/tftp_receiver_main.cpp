// tftp_receiver_main: runs the TFTP receiver on its own, for the tests that
// upload with real TFTP clients and for measurements.
//
//   tftp_receiver_main --listen ADDR:PORT --dir DIR --allow ADDR=NAME ...
//                      [--max-size N] [--retransmit-ms N] [--retries N]
//                      [--dally-ms N] [--max-block N] [--exit-after N]
//
// Prints "listening PORT" once bound, then one line per report:
//   completed ADDR NAME SIZE SHA256 BLKSIZE MILLISECONDS
//   failed ADDR NAME REASON
//   refused ADDR NAME REASON
// and exits 0 after N completed or failed transfers (--exit-after), or on
// SIGINT/SIGTERM. Exits 2 on a usage error or when it cannot start.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "tftp/tftp_server.h"

namespace tftp = cfgsnap::tftp;

namespace {

int usage(const std::string& problem) {
  std::cerr << "tftp_receiver_main: " << problem << "\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:0";
  std::string directory;
  std::vector<std::pair<std::string, std::string>> allowed;
  tftp::ReceiverSettings settings;
  long exitAfter = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (i + 1 >= argc) return usage("missing value for " + option);
    const std::string value = argv[++i];
    if (option == "--listen") {
      listen = value;
    } else if (option == "--dir") {
      directory = value;
    } else if (option == "--allow") {
      const auto equals = value.find('=');
      if (equals == std::string::npos) return usage("--allow needs ADDR=NAME");
      allowed.emplace_back(value.substr(0, equals), value.substr(equals + 1));
    } else if (option == "--max-size") {
      settings.transfer.maxSize = std::stoull(value);
    } else if (option == "--retransmit-ms") {
      settings.transfer.retransmitInterval = std::chrono::milliseconds(std::stol(value));
    } else if (option == "--retries") {
      settings.transfer.maxRetransmissions = std::stoi(value);
    } else if (option == "--dally-ms") {
      settings.transfer.dally = std::chrono::milliseconds(std::stol(value));
    } else if (option == "--max-block") {
      settings.transfer.maxBlockSize = static_cast<std::uint32_t>(std::stoul(value));
    } else if (option == "--exit-after") {
      exitAfter = std::stol(value);
    } else {
      return usage("unknown option " + option);
    }
  }
  if (directory.empty()) return usage("--dir is required");
  const auto colon = listen.rfind(':');
  if (colon == std::string::npos) return usage("--listen needs ADDR:PORT");
  std::error_code code;
  const auto address = asio::ip::make_address(listen.substr(0, colon), code);
  if (code) return usage("bad listen address " + listen);
  const auto port = static_cast<std::uint16_t>(std::stoul(listen.substr(colon + 1)));

  asio::io_context context;
  long finished = 0;
  std::unique_ptr<tftp::TftpReceiver> receiver;
  asio::signal_set signals(context, SIGINT, SIGTERM);
  asio::steady_timer idle(context);
  const auto shutdown = [&] {
    receiver->stop();
    signals.cancel();
    idle.cancel();
  };
  // Leaves once the last transfer's dally (its re-acknowledgement of a
  // retransmitted last block) is over.
  std::function<void()> shutdownWhenIdle = [&] {
    if (receiver->activeTransfers() == 0) return shutdown();
    idle.expires_after(std::chrono::milliseconds(20));
    idle.async_wait([&](const std::error_code& e) {
      if (!e) shutdownWhenIdle();
    });
  };
  const auto onReport = [&](const tftp::UploadReport& report) {
    const std::string peer = report.peer.address().to_string();
    switch (report.status) {
      case tftp::UploadReport::Status::completed:
        std::cout << "completed " << peer << " " << report.fileName << " " << report.size << " "
                  << report.sha256 << " " << report.blockSize << " "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(report.elapsed).count()
                  << std::endl;
        break;
      case tftp::UploadReport::Status::failed:
        std::cout << "failed " << peer << " " << report.fileName << " " << report.reason
                  << std::endl;
        break;
      case tftp::UploadReport::Status::refused:
        std::cout << "refused " << peer << " " << report.fileName << " " << report.reason
                  << std::endl;
        return;
    }
    if (++finished == exitAfter) shutdownWhenIdle();
  };
  std::string error;
  receiver =
      tftp::TftpReceiver::open(context, {address, port}, directory, settings, onReport, error);
  if (!receiver) return usage(error);
  for (const auto& [from, name] : allowed) {
    const auto source = asio::ip::make_address(from, code);
    if (code) return usage("bad address " + from);
    receiver->expect(source, name);
  }
  signals.async_wait([&](const std::error_code& e, int) {
    if (!e) shutdown();
  });
  std::cout << "listening " << receiver->localEndpoint().port() << std::endl;
  context.run();
  return 0;
}
