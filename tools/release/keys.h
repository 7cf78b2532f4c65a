// The studio's release key pair as files: NAME.key (private, PEM, readable by
// its owner alone) and NAME.pub (public, PEM; shipped in the install root as
// "release.pub").
#pragma once

#include <optional>
#include <string>

#include "shared/signing/crypto.h"

namespace kestra::release {

// Writes NAME.key and NAME.pub; false with a reason, leaving neither file,
// when either exists already or cannot be written.
bool MakeKeyPair(const std::string& name, std::string& fingerprint, std::string& error);

// The private key of a NAME.key file; nullopt with a reason.
std::optional<signing::PrivateKey> LoadPrivateKey(const std::string& path, std::string& error);

}  // namespace kestra::release
