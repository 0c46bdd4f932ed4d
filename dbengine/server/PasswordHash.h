// Login passwords of the server's users, kept as salted slow hashes.
//
// A stored password is either a hash in the system's crypt format (a "$"
// prefix the crypt library accepts as a setting) or, in a file written
// before hashes were kept, the password itself. Both verify; only hashes
// are ever written. Verification takes the same time whatever position the
// first differing byte has.
#pragma once

#include <string>

namespace ostrak {

// A new salted hash of the password with the crypt library's default method;
// raises std::runtime_error when no salt can be drawn.
std::string HashPassword(const std::string& password);

// True when the stored text is a crypt hash rather than a clear password.
bool IsPasswordHash(const std::string& stored);

// True when the password matches the stored hash or clear text (letter case
// counts).
bool VerifyPassword(const std::string& stored, const std::string& password);

}  // namespace ostrak
