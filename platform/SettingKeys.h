// Names and built-in defaults of the program's settings that more than one
// part of the program reads. A built-in secret has its one home here: the
// settings store may replace it, and whoever reads it hands it on only to
// the code that needs it (never to logs, traces, events or messages).
#pragma once

namespace platform {

// Key of the database server's connections, and the default key of a remote
// session (the two must match for an encrypted connection).
inline constexpr char kDbEncryptionPasswordKey[] = "dbEncryptionPassword";
// Key of the database server's configuration file of user passwords.
inline constexpr char kDbConfigPasswordKey[] = "dbConfigPassword";
// Built-in default of both keys.
inline constexpr char kDbDefaultPassword[] = "quinbarrows";
// Key of the password the database server gives its default administrator
// when it starts without a configuration file, and its built-in default.
inline constexpr char kServerDefaultAdminPasswordKey[] = "ServerDefaultAdminPassword";
inline constexpr char kDbDefaultAdminPassword[] = "QXTolve";

}  // namespace platform
