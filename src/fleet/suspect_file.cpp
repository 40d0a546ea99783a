/*
 * Guards files received over TFTP against suspect copies. guardDirectory wraps a receive directory
 * so that each file it creates is a GuardedFile, which measures the octets as they are written and
 * judges them at commit. A file judged good is committed under its name and any earlier suspect
 * copy beside it is removed; when a publication is set, a masked copy also goes into the history's
 * directory. A suspect file is committed beside its name with kSuspectSuffix and its reason is
 * recorded in the shared, locked SuspectVerdicts, where each reason is taken once by name.
 */
#include "fleet/suspect_file.h"

#include "history/secret_mask.h"

#include <fstream>
#include <system_error>
#include <utility>

namespace cfgsnap::fleet {

std::string suspectReason(const FileShape& received, const std::optional<FileShape>& lastGood,
                          const SuspectLimits& limits) {
  // The checks run in order and the first that holds gives the reason; an empty string means the
  // file is taken as good.
  if (received.size == 0) return "empty file";
  if (received.size < limits.minSize) {
    return "smaller than " + std::to_string(limits.minSize) + " octets (" +
           std::to_string(received.size) + " octets)";
  }
  // Without a last good copy, only the two absolute checks above apply.
  if (!lastGood) return {};
  // Sizes stay below 2^40 (the receiver's largest --max-size): the products
  // cannot overflow.
  if (received.size < lastGood->size &&
      (lastGood->size - received.size) * 100 > lastGood->size * limits.maxShrinkPercent) {
    // Take a last good copy of 10000 octets, a received one of 4000 and maxShrinkPercent of 50:
    // 6000 × 100 = 600000 exceeds 10000 × 50 = 500000, so the file is suspect, and the percent
    // shown, truncated, is 60.
    const std::uint64_t percent = (lastGood->size - received.size) * 100 / lastGood->size;
    return "shrank by " + std::to_string(percent) + "% against the last good copy (" +
           std::to_string(lastGood->size) + " to " + std::to_string(received.size) + " octets)";
  }
  // Only a lost final newline is suspect; a copy that gains one where the last copy had none
  // passes.
  if (lastGood->endsWithLineEnd && !received.endsWithLineEnd) {
    return "no line end at the end, where the last good copy had one";
  }
  return {};
}

std::optional<FileShape> readFileShape(const std::filesystem::path& path) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::symlink_status(path, error);
  // A link is not a regular file under symlink_status, so it has no shape.
  if (error || !std::filesystem::is_regular_file(status)) return std::nullopt;
  // The file is opened at its end, so tellg gives the size without reading it.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return std::nullopt;
  const std::streamoff size = in.tellg();
  if (size < 0) return std::nullopt;
  FileShape shape;
  shape.size = static_cast<std::uint64_t>(size);
  // Only the last octet is read, to tell whether the file ends with a newline; an empty file keeps
  // the shape's default.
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
  // A later verdict for the same file replaces the earlier one.
  reasons_[fileName] = std::move(reason);
}

std::string SuspectVerdicts::take(const std::string& fileName) {
  const std::lock_guard lock(mutex_);
  const auto found = reasons_.find(fileName);
  // A verdict is erased once taken, so each one is reported once; a file with no verdict gives an
  // empty string.
  if (found == reasons_.end()) return {};
  std::string reason = std::move(found->second);
  reasons_.erase(found);
  return reason;
}

namespace {

// The whole of a file this run has just put in place, up to `limit`
// octets; nothing when it is not a regular file or cannot be read.
std::optional<std::string> readPlacedFile(const std::filesystem::path& path, std::uint64_t limit) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, error))) {
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  char chunk[16384];
  // The loop also takes the last short chunk, whose read fails but leaves gcount above zero.
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    text.append(chunk, static_cast<std::size_t>(in.gcount()));
    // A file that has grown past the size counted while it was received is refused rather than
    // published.
    if (text.size() > limit) return std::nullopt;
  }
  return text;
}

// Publishes the file just committed as `name` into DIR; false, with the
// reason, when it could not.
bool publish(const Publication& publication, const std::string& name, const std::string& rawPath,
             std::uint64_t size, SuspectVerdicts& verdicts, std::string& error) {
  // The copy is read back from the raw file just committed, up to the number of octets the guard
  // counted.
  const std::optional<std::string> raw = readPlacedFile(rawPath, size);
  if (!raw) {
    error = "cannot read back " + rawPath;
    return false;
  }
  history::MaskResult masked;
  if (publication.mask) {
    masked = publication.mask->apply(*raw);
  } else {
    masked.text = *raw;
  }
  // Under strict, a line the mask could not hide keeps the file out of the history; this is a
  // verdict rather than an error, so the raw commit still counts as done.
  if (publication.strict && !masked.unmaskedLines.empty()) {
    verdicts.record(name, std::string(kUnmaskedSecret));
    return true;
  }
  std::unique_ptr<tftp::PartFile> file = publication.directory->create(name, error);
  if (!file) return false;
  const std::span octets(reinterpret_cast<const std::uint8_t*>(masked.text.data()),
                         masked.text.size());
  if (!file->write(octets, error)) return false;
  // A directory that could not be flushed still leaves the copy in place.
  return file->commit(error) != tftp::CommitResult::failed;
}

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
      // Octets are counted across every write, and only whether the last non-empty chunk ended
      // with a newline is kept, since that is the file's last octet.
      shape_.size += octets.size();
      shape_.endsWithLineEnd = octets.back() == '\n';
    }
    return inner_->write(octets, error);
  }

  tftp::CommitResult commit(std::string& error) override {
    std::string reason;
    // A name listed as accepted skips every check and is committed as good.
    if (!policy_->accepted.contains(name_)) {
      const auto found = policy_->lastGood.find(name_);
      const std::optional<FileShape> lastGood =
          found == policy_->lastGood.end() ? std::nullopt : found->second;
      reason = suspectReason(shape_, lastGood, policy_->limits);
    }
    if (reason.empty()) {
      const tftp::CommitResult result = inner_->commit(error);
      // A failed commit stops here, before the suspect copy is removed or anything is published.
      if (result == tftp::CommitResult::failed) return result;
      // An earlier run's suspect copy would cast doubt on the copy that has
      // just been taken as good.
      const std::string stale = inner_->path() + std::string(kSuspectSuffix);
      std::error_code ignored;
      // The path's bytes are taken as UTF-8 to build the filesystem path; a missing suspect copy
      // is not an error.
      std::filesystem::remove(std::filesystem::path(std::u8string(stale.begin(), stale.end())),
                              ignored);
      // Without a publication, the raw commit is all there is to do.
      if (!policy_->publication) return result;
      std::string problem;
      if (!publish(*policy_->publication, name_, inner_->path(), shape_.size, *verdicts_,
                   problem)) {
        error = "the raw copy is in place, but not its copy in the history's directory: " +
                problem;
        // The raw file stays committed, but the commit as a whole is reported as failed.
        return tftp::CommitResult::failed;
      }
      return result;
    }
    const tftp::CommitResult result = inner_->commitBeside(kSuspectSuffix, error);
    // The reason is recorded only when the suspect copy was put in place.
    if (result != tftp::CommitResult::failed) verdicts_->record(name_, std::move(reason));
    return result;
  }

  tftp::CommitResult commitBeside(std::string_view suffix, std::string& error) override {
    // Passed through unjudged: a caller's own side commit is not measured against the policy.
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
    // A failed create is returned as it is, with the inner directory's error and failure.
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
