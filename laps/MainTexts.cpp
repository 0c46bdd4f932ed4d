/*
 * Keeps the Italian and English wording of the main window's messages in one constant table,
 * looked up by key; the span handed out copies nothing and stays valid while the program runs.
 */
#include "laps/MainTexts.h"

namespace laps {

namespace {

// In IDS_11 the space after \xE0 ends the escape; a hex digit there would be read as part of it.
const TTranslatedText kMainWindowTexts[] = {
    {"IDS_1", "FINE!", "END!"},
    {"IDS_2", "In Stop", "Stopping"},
    {"IDS_3", "Porta transponder 1", "Transponder 1 port"},
    {"IDS_4", "Porta transponder 2", "Transponder 2 port"},
    {"IDS_5", "Porta transponder 3", "Transponder 3 port"},
    {"IDS_6", "Porta transponder 4", "Transponder 4 port"},
    {"IDS_7", "Porta transponder 5", "Transponder 5 port"},
    {"IDS_8", "Memoria transponder piena!", "Tranponder memory full!"},
    {"IDS_9", "Errore nell'azzeramento della gara!", "Error during race reset!"},
    {"IDS_10", "Cognome e Nome concorrente?", "Last name and Driver name?"},
    {"IDS_11", "Concorrente gi\xE0 inserito! Continuare?", "Driver already inserted. Countinue?"},
};

}  // namespace

std::span<const TTranslatedText> MainWindowTexts() { return kMainWindowTexts; }

}  // namespace laps
