#pragma once
// The desktop's keyring, reached through the Secret Service on the session
// bus (GNOME Keyring and KWallet answer it): secrets of this program's own
// kind, each found by an id of the caller's. Every call opens the service
// anew, so a keyring started or unlocked after the program is found.

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/base.h"

namespace pel::desktop {

// No keyring answers: no session bus (a server, SSH, a container), no
// Secret Service on it, or a keyring that stays locked.
inline constexpr base::Sentinel kNoKeyring{"no keyring answers on this computer"};

// The secret kept under id; nullopt when the keyring answers and holds none.
// kNoKeyring when none answers (the cause in the text). May wait for the
// service up to the bus's time-out. Any thread.
[[nodiscard]] base::Result<std::optional<std::string>> LoadSecret(std::string_view id);
// Keeps secret under id, labelled for a person looking into the keyring, in
// the keyring's default collection, replacing one kept there before.
// kNoKeyring when none answers or it doesn't take the secret.
[[nodiscard]] base::Status SaveSecret(std::string_view id, std::string_view label, std::string_view secret);
// Removes what is kept under id (nothing kept is no failure). kNoKeyring.
[[nodiscard]] base::Status DeleteSecret(std::string_view id);

}  // namespace pel::desktop
