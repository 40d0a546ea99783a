#include "fleet/suspect_file.h"

#include <fstream>
#include <system_error>
#include <utility>

namespace cfgsnap::fleet {

std::string suspectReason(const FileShape& received, const std::optional<FileShape>& lastGood,
                          const SuspectLimits& limits) {
  if (received.size == 0) return "empty file";
  if (received.size < limits.minSize) {
    return "smaller than " + std::to_string(limits.minSize) + " octets (" +
           std::to_string(received.size) + " octets)";
  }
  if (!lastGood) return {};
  // Sizes stay below 2^40 (the receiver's largest --max-size): the products
  // cannot overflow.
  if (received.size < lastGood->size &&
      (lastGood->size - received.size) * 100 > lastGood->size * limits.maxShrinkPercent) {
    const std::uint64_t percent = (lastGood->size - received.size) * 100 / lastGood->size;
    return "shrank by " + std::to_string(percent) + "% against the last good copy (" +
           std::to_string(lastGood->size) + " to " + std::to_string(received.size) + " octets)";
  }
  if (lastGood->endsWithLineEnd && !received.endsWithLineEnd) {
    return "no line end at the end, where the last good copy had one";
  }
  return {};
}

std::optional<FileShape> readFileShape(const std::filesystem::path& path) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::symlink_status(path, error);
  if (error || !std::filesystem::is_regular_file(status)) return std::nullopt;
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return std::nullopt;
  const std::streamoff size = in.tellg();
  if (size < 0) return std::nullopt;
  FileShape shape;
  shape.size = static_cast<std::uint64_t>(size);
  if (size > 0) {
    in.seekg(size - 1);
    char last = 0;
    if (!in.get(last)) return std::nullopt;
    shape.endsWithLineEnd = last == '\n';
  }
  return shape;
}

void SuspectVerdicts::record(const std::string& fileName, std::string reason) {
  const std::lock_guard lock(mutex_);
  reasons_[fileName] = std::move(reason);
}

std::string SuspectVerdicts::take(const std::string& fileName) {
  const std::lock_guard lock(mutex_);
  const auto found = reasons_.find(fileName);
  if (found == reasons_.end()) return {};
  std::string reason = std::move(found->second);
  reasons_.erase(found);
  return reason;
}

namespace {

class GuardedFile final : public tftp::PartFile {
 public:
  GuardedFile(std::unique_ptr<tftp::PartFile> inner, std::string name,
              std::shared_ptr<const SuspectPolicy> policy,
              std::shared_ptr<SuspectVerdicts> verdicts)
      : inner_(std::move(inner)),
        name_(std::move(name)),
        policy_(std::move(policy)),
        verdicts_(std::move(verdicts)) {}

  bool write(std::span<const std::uint8_t> octets, std::string& error) override {
    if (!octets.empty()) {
      shape_.size += octets.size();
      shape_.endsWithLineEnd = octets.back() == '\n';
    }
    return inner_->write(octets, error);
  }

  tftp::CommitResult commit(std::string& error) override {
    std::string reason;
    if (!policy_->accepted.contains(name_)) {
      const auto found = policy_->lastGood.find(name_);
      const std::optional<FileShape> lastGood =
          found == policy_->lastGood.end() ? std::nullopt : found->second;
      reason = suspectReason(shape_, lastGood, policy_->limits);
    }
    if (reason.empty()) return inner_->commit(error);
    const tftp::CommitResult result = inner_->commitBeside(kSuspectSuffix, error);
    if (result != tftp::CommitResult::failed) verdicts_->record(name_, std::move(reason));
    return result;
  }

  tftp::CommitResult commitBeside(std::string_view suffix, std::string& error) override {
    return inner_->commitBeside(suffix, error);
  }

  const std::string& path() const override { return inner_->path(); }

 private:
  std::unique_ptr<tftp::PartFile> inner_;
  std::string name_;
  std::shared_ptr<const SuspectPolicy> policy_;
  std::shared_ptr<SuspectVerdicts> verdicts_;
  FileShape shape_;
};

class GuardedDirectory final : public tftp::ReceiveDirectory {
 public:
  GuardedDirectory(std::unique_ptr<tftp::ReceiveDirectory> inner,
                   std::shared_ptr<const SuspectPolicy> policy,
                   std::shared_ptr<SuspectVerdicts> verdicts)
      : inner_(std::move(inner)), policy_(std::move(policy)), verdicts_(std::move(verdicts)) {}

  std::unique_ptr<tftp::PartFile> create(std::string_view name, std::string& error,
                                         tftp::CreateFailure& failure) override {
    std::unique_ptr<tftp::PartFile> file = inner_->create(name, error, failure);
    if (!file) return file;
    return std::make_unique<GuardedFile>(std::move(file), std::string(name), policy_, verdicts_);
  }

  std::optional<std::size_t> removeTemporaries(std::string& error) override {
    return inner_->removeTemporaries(error);
  }

 private:
  std::unique_ptr<tftp::ReceiveDirectory> inner_;
  std::shared_ptr<const SuspectPolicy> policy_;
  std::shared_ptr<SuspectVerdicts> verdicts_;
};

}  // namespace

std::unique_ptr<tftp::ReceiveDirectory> guardDirectory(
    std::unique_ptr<tftp::ReceiveDirectory> inner, std::shared_ptr<const SuspectPolicy> policy,
    std::shared_ptr<SuspectVerdicts> verdicts) {
  return std::make_unique<GuardedDirectory>(std::move(inner), std::move(policy),
                                            std::move(verdicts));
}

}  // namespace cfgsnap::fleet
