// The new installation tree as a publication packs it: a copy whose
// update.ini says the version published and, for a micro patch, its number
// (SubVersion), so that an installation knows what it holds and the next run
// can roll a micro patch back. The studio's own tree is only read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kestra::release {

// The one-line refusal when update.ini of tree disagrees with what is
// published: another Version, a SubVersion other than micro's, or a set
// SubVersion when micro is 0 (no micro patch). A value the tree leaves out
// is no disagreement: the copy gets it. nullopt when they agree.
std::optional<std::string> CheckTreeSettings(const std::string& tree, std::uint32_t version, int micro);

// Lays a copy of tree out at copy (a folder not there yet): every file a
// hard link to the tree's (a real copy where the file system refuses the
// link), update.ini a real copy with [Setting] Version set to version and
// SubVersion to micro, or left out when micro is 0. Every other byte of
// update.ini stays as it was. False with a reason.
bool StageTree(const std::string& tree, const std::string& copy, std::uint32_t version, int micro,
               std::string& error);

}  // namespace kestra::release
