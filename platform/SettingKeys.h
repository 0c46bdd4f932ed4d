// The one table of settings keys: every key that the readers, the tools and
// the program read, with its default. Keys are case-sensitive in the settings
// file, so code names a key only through this table.
//
// A built-in secret has its one home here: the settings store may replace it,
// and whoever reads it hands it on only to the code that needs it (never to
// logs, traces, events or messages). `IsSecretSettingKey` lists the secrets.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// --- The database engine and its server ---------------------------------
// Key of the database server's connections, and the default key of a remote
// session (the two must match for an encrypted connection).
inline constexpr char kDbEncryptionPasswordKey[] = "dbEncryptionPassword";
// Key of the database server's configuration file of user passwords.
inline constexpr char kDbConfigPasswordKey[] = "dbConfigPassword";
// Built-in default of both keys.
inline constexpr char kDbDefaultPassword[] = "quinbarrows";
// Password of the server user that every copy's session logs in with; the
// same on every copy of a site. Both secrets are read with GetSecret: empty
// or blank is unset.
inline constexpr char kDbUserPasswordKey[] = "dbUserPassword";
inline constexpr char kDbDefaultUserPassword[] = "k";
// The address the program's database server listens on. Empty (the default):
// every address once the site has its own dbUserPassword and
// dbEncryptionPassword, the loopback address while either is built in (the
// server stays there then, whatever this says).
inline constexpr char kDbServerAddressKey[] = "dbServerAddress";  // text, ""

// --- The data module -----------------------------------------------------
inline constexpr char kPathDBKey[] = "pathDB";              // text, ""
inline constexpr char kLunghezzaKey[] = "lunghezza";        // int, 0
inline constexpr char kTMinimoKey[] = "tMinimo";            // int, 0, clamped 0..59
inline constexpr char kArchRemotoKey[] = "ArchRemoto";      // bool, false
inline constexpr char kClientKey[] = "client";              // bool, false
inline constexpr char kManpitKey[] = "manpit";              // bool, false
inline constexpr char kPathStampeKey[] = "pathStampe";      // text, ""
inline constexpr char kAddrMasterKey[] = "addrMaster";      // text, ""
inline constexpr char kIstanzaKey[] = "istanza";            // int, 0, not below 0
inline constexpr char kStampanteKey[] = "stampante";        // text, ""
inline constexpr char kStampanteTKey[] = "stampanteT";      // text, ""
inline constexpr char kStampanteGaraKey[] = "stampanteGara";  // text, ""
inline constexpr char kAddrServerKey[] = "addrServer";
inline constexpr char kAddrServerDefault[] = "127.0.0.1";
inline constexpr char kLinguaKey[] = "lingua";              // int, 1 Italian, 2 English
inline constexpr char kComScannerKey[] = "comScanner";      // int, 0 = no barcode scanner

// --- The lap feed ----------------------------------------------------------
// The address the lap feed listens on, and the peers it admits: addresses or
// prefixes ("192.168.1.0/24") separated by commas, semicolons or blanks;
// empty admits every peer. An entry that does not parse admits nobody.
inline constexpr char kNetListenAddressKey[] = "netListenAddress";
inline constexpr char kNetListenAddressDefault[] = "0.0.0.0";
inline constexpr char kNetAllowedClientsKey[] = "netAllowedClients";  // text, ""
// The most connections one peer address holds; a newcomer from an address
// at the bound takes the place of that address's oldest connection.
inline constexpr char kNetClientsPerAddressKey[] = "netClientsPerAddress";
inline constexpr int kNetClientsPerAddressDefault = 2;
// A client that leaves what it was sent unread this long is closed.
inline constexpr char kNetUnreadSecondsKey[] = "netUnreadSeconds";
inline constexpr int kNetUnreadSecondsDefault = 60;

// --- The print window ------------------------------------------------------
// 2 fixes the print dialog to laps not yet printed, on the continuous form;
// any value but 0 also disables the main window's delete and settings buttons.
inline constexpr char kPubblicKey[] = "pubblic";            // int, 0
// The customer name the reports print as "cliente" (no control sets it).
inline constexpr char kClienteKey[] = "cliente";            // text, ""

// --- Decoders ------------------------------------------------------------
inline constexpr char kTipoTranspKey[] = "tipoTransp";
inline constexpr int kTipoTranspDefault = 3;
// Port (number, address or device path) of port role 1..5 ("porta1".."porta5").
inline std::string PortSettingKey(int role) { return "porta" + std::to_string(role); }
// Decoder name of port role 1..5 ("dname1".."dname5").
inline std::string DecoderNameKey(int role) { return "dname" + std::to_string(role); }
// The names of roles 1..5; any other role has none.
inline std::string DefaultDecoderName(int role) {
  static const char* const names[] = {"SF", "I1", "I2", "PI", "PO"};
  return role >= 1 && role <= 5 ? names[role - 1] : "";
}
// Device of serial port number n ("comDevice<n>"); default /dev/ttyS<n-1>.
inline std::string ComDeviceKey(int number) { return "comDevice" + std::to_string(number); }
// Device paths of USB decoders, separated by ';'.
inline constexpr char kUsbDecoderKey[] = "usbDecoder";

inline constexpr char kX2UserKey[] = "x2User";
inline constexpr char kX2PasswordKey[] = "x2Password";
inline constexpr char kX2DefaultLogin[] = "plove";

// P3 authentication (no default: without both the reader does not log in).
inline constexpr char kP3AuthKeyKey[] = "p3AuthKey";
inline constexpr char kP3ProgramIdKey[] = "p3ProgramId";
inline constexpr char kP3BroadcastAddressKey[] = "p3BroadcastAddress";
inline constexpr char kP3DiscoveryPortKey[] = "p3DiscoveryPort";
inline constexpr char kP3DiscoveryLocalPortKey[] = "p3DiscoveryLocalPort";

inline constexpr char kMyWerBroadcastAddressKey[] = "myWerBroadcastAddress";
inline constexpr char kMyWerDiscoveryPortKey[] = "myWerDiscoveryPort";
inline constexpr char kMyWerDiscoveryLocalPortKey[] = "myWerDiscoveryLocalPort";

// Keys whose values are secrets: kept only in the settings file, never taken
// from a command line, logged or shown.
inline bool IsSecretSettingKey(std::string_view key) {
  return key == kX2PasswordKey || key == kP3AuthKeyKey || key == kP3ProgramIdKey ||
         key == kDbEncryptionPasswordKey || key == kDbConfigPasswordKey ||
         key == kDbUserPasswordKey;
}
// Key of the password the database server gives its default administrator
// when it starts without a configuration file, and its built-in default.
// The program's own server also gives it to that administrator at each start
// once the site's secrets are set (laps/LocalServer.h).
inline constexpr char kServerDefaultAdminPasswordKey[] = "ServerDefaultAdminPassword";
inline constexpr char kDbDefaultAdminPassword[] = "QXTolve";
inline constexpr char kDbDefaultAdminName[] = "Admin";

}  // namespace platform
