// The settings dialog's texts, Italian then English (an empty English text
// shows the Italian one), kept exactly as the program has always shown them.
#include <array>

#include "ui/FormImposta.h"

namespace ui {
namespace {

// Holds the wording of the settings dialog as one constant table and hands it out through a single
// accessor. Each row pairs a key with an Italian and an English text, and several kinds of key
// share the table: messages, labels, buttons, hints, decoder names and menu entries. A control's
// hint has a key of its own beside the key of its caption, as with LAB_prn and the HINT_ rows.
// Nothing here picks a language or touches a widget; the table is constant data, so reading it
// needs no set-up and no order of calls.
constexpr laps::TTranslatedText kTexts[] = {
    {"IDS_1", "Porta scanner:", "Scanner port:"},
    {"IDS_2", "Riavviare il programma per attivare il nuovo percorso", "Restart program to activate new path"},
    {"IDS_3", "Configurazione Scanner", "Scanner configuration"},
    {"IDS_4", "Confermi l'azzeramento della porta?", "Confirm reset the port?"},
    {"ERR_archivi", "Percorso Archivio Piloti non valido: contiene caratteri non ammessi.",
     "Drivers archive path not valid: it holds characters that are not allowed."},
    {"ERR_porta", "Nessun numero di porta libero per %s.", "No free port number for %s."},
    {"ERR_stampanti", "Nessuna stampante installata.", "No printer installed."},
    {"caption", "Impostazioni", "Parameters setup"},
    {"LAB_tipo", "Tipo Decoder", "Decoder type"},
    {"DEC_1", "Compatibile no timer", "Compatible no timer"},
    {"DEC_2", "AMB20", ""},
    {"DEC_3", "AMBrc", ""},
    {"DEC_5", "AMB TranX", ""},
    {"DEC_4", "AMBrc3/4 Tcp/Com (P3)", ""},
    {"DEC_6", "MyLAPS X2", ""},
    {"DEC_7", "DeHaardt XTra", ""},
    {"DEC_8", "MyWer MCI 330", ""},
    {"LAB_porta1", "Porta 1 Traguardo", "Port 1 Finish line"},
    {"LAB_porta2", "Porta 2 Intermedio 1", "Port 2 Intermediate 1"},
    {"LAB_porta3", "Porta 3 Intermedio 2", "Port 3 Intermediate 2"},
    {"LAB_porta4", "Porta 4 Pit IN", "Port 4 Pit IN"},
    {"LAB_porta5", "Porta 5 Pit OUT", "Port 5 Pit OUT"},
    {"HINT_porta", "Scegliere la porta o inserire l'indirizzo IP in formato x.x.x.x",
     "Choose the port or enter the IP address in x.x.x.x format"},
    {"HINT_X2", "Nome del Decoder se di tipo X2", "Name of the Decoder if type X2"},
    {"LAB_archivi", "Percorso Archivio Piloti", "Drivers archive path"},
    {"HINT_archivi",
     "Cartella dell'archivio piloti Korvex, per collegare i transponder ai nomi dei piloti. "
     "Default: la cartella del programma Korvex5",
     "Folder of the Korvex drivers archive, to link transponders with drivers' names. "
     "Default: the folder of the Korvex5 program"},
    {"RAB_attiva", "Attiva", "Enable"},
    {"LAB_addrServer", "Indirizzo Server Dati", "Address Data Server"},
    {"LAB_istanza", "Istanza", "Istance"},
    {"HINT_istanza", "N. di istanza sul server nel caso di attivazioni multiple",
     "Instance n. of the server in case of multiple programs"},
    {"LAB_master", "Indirizzo programma Master", "Address Master program"},
    {"HINT_master", "Indirizzo IP del programma master in caso di funzionamento Client/Server",
     "IP address of the master program for Client / Server operation"},
    {"LAB_minimo", "Tempo minimo", "Minimum time"},
    {"HINT_minimo", "(sec) Tempo minimo sotto il quale il tempo non viene segnato",
     "(Sec) Minimum time at which time is not counted"},
    {"LAB_lunghezza", "Lunghezza m.", "Length m."},
    {"HINT_lunghezza", "Lunghezza in metri del circuito", "Length in meters of the track"},
    {"LAB_stampe", "Percorso Stampe", "Path Prints"},
    {"HINT_stampe", "Tasto destro per editare il layout", "Right-click to edit layout"},
    {"LAB_prn", "Stampante", "Printer"},
    {"LAB_prnTerm", "Stampante Termica", "Thermal printer"},
    {"LAB_prnGara", "Stampante Gara", "Race printer"},
    {"LAB_lingua", "Lingua", "Language"},
    {"LAB_scanner", "Porta scanner: COM", "Scanner port: COM"},
    {"Button1", "Configura Porta Scanner", "Scanner port setting"},
    {"HINT_Button1", "Tasto destro per cancellare la porta", "Right-click to delete the port"},
    {"BBT_ok", "&Ok", ""},
    {"HINT_ok", "Conferma", "Confirm"},
    {"PersonalizzaStampa1", "Personalizza stampa Giri", "Customize printing Laps"},
    {"PersonalizzaStampaGiriContinuo1", "Personalizza stampa Giri Termica", "Customize printing Laps Thermal"},
    {"PersGara1", "Personalizza stampa Gara", "Customize printing Race"},
    {"PersonalizzastampagiriMigliori1", "Personalizza stampa tempi Migliori", "Customize printing Best Laps"},
    {"PersonalizzastampagiriOggi1", "Personalizza stampa Oggi", ""},
};

}  // namespace

// The array converts to a span that carries its own length, so a row added to the table needs no
// count changed here. Nothing is copied: the span points into static storage and stays valid for
// the whole run, so a caller may keep it. The table itself has internal linkage, which makes this
// function the one way to it from other sources. When editing rows, keep the %s of ERR_porta in
// both languages, since it marks where the device goes. The DEC_ rows do not stand in numeric
// order (DEC_5 comes before DEC_4), so the number must be taken from the key and not from the
// row's place.
std::span<const laps::TTranslatedText> ImpostaTexts() { return kTexts; }

}  // namespace ui
