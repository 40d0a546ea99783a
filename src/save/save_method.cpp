/*
 * Maps a MethodKind to its report name and builds the matching SaveMethod machine from an order,
 * settings and parameters. Any value outside the enum's three kinds is treated as tftp-group by
 * both functions.
 */
#include "save/save_method.h"

#include <utility>

#include "save/auto_method.h"
#include "save/copy_table_method.h"
#include "save/tftp_group_method.h"

namespace cfgsnap::save {

std::string_view methodName(MethodKind kind) {
  switch (kind) {
    case MethodKind::kTftpGroup:
      return "tftp-group";
    case MethodKind::kCopyTable:
      return "copy-table";
    case MethodKind::kAuto:
      return "auto";
  }
  // Reached only by a value outside the enum's three kinds, which gets the same name as the
  // machine makeSaveMethod builds for it.
  return "tftp-group";
}

std::unique_ptr<SaveMethod> makeSaveMethod(MethodKind kind, SaveOrder order, SaveSettings settings,
                                           MethodParameters parameters) {
  switch (kind) {
    case MethodKind::kCopyTable:
      return std::make_unique<CopyTableMethod>(std::move(order), settings, std::move(parameters));
    case MethodKind::kAuto:
      return std::make_unique<AutoMethod>(std::move(order), settings, std::move(parameters));
    case MethodKind::kTftpGroup:
      break;
  }
  // kTftpGroup and any value outside the enum end here; TftpGroupMethod takes no MethodParameters,
  // so they are dropped.
  return std::make_unique<TftpGroupMethod>(std::move(order), settings);
}

}  // namespace cfgsnap::save
