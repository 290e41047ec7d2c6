/*
 * Keeps the texts in one constant table and puts values in their placeholders. t() finds a text by
 * using the two enums as row and column numbers, so a key added to or moved in `Text` needs its
 * row at the same place. The compiler rejects too many rows, but rows missing at the end would
 * become null pointers and a swapped pair would show the wrong text. Both fill() overloads run
 * fill_all() on a text the caller has already picked.
 */
#include "workstation/strings.h"

#include <array>

namespace workstation::strings {
namespace {

// One row per key, in the order of `Text`; columns Dutch, French, English (the order of platform::i18n::Lang).
constexpr std::array<std::array<const char*, 3>, TEXT_COUNT> TABLE{{
    /* NotPairedYet */ {"Nog niet gekoppeld", "Pas encore associé", "Not paired yet"},
    /* PairedAs */ {"Gekoppeld als “{name}”", "Associé en tant que « {name} »", "Paired as “{name}”"},
    /* Revoked */ {"Deze computer is in Dovrel ingetrokken", "Cet ordinateur a été révoqué dans Dovrel", "This computer was revoked in Dovrel"},
    /* NoReader */ {"Geen kaartlezer aangesloten", "Aucun lecteur de carte branché", "No card reader connected"},
    /* ReaderReady */ {"Kaartlezer klaar", "Lecteur de carte prêt", "Card reader ready"},
    /* NoPrinter */ {"Geen printer aangesloten", "Aucune imprimante branchée", "No printer connected"},
    /* PrinterName */ {"Printer: {name}", "Imprimante : {name}", "Printer: {name}"},
    /* Printed */ {"{time}: afgedrukt", "{time} : imprimé", "{time}: printed"},
    /* PrintFailed */ {"{time}: afdrukken mislukt ({error})", "{time} : impression échouée ({error})", "{time}: printing failed ({error})"},
    /* NoCardYet */ {"Nog geen kaart gelezen", "Aucune carte lue pour l'instant", "No card read yet"},
    /* SendingRead */ {"{time}: lezing wordt verstuurd…", "{time} : envoi de la lecture…", "{time}: sending the read…"},
    /* ReadRecorded */ {"{time}: eID gelezen en geregistreerd", "{time} : eID lue et enregistrée", "{time}: eID read and recorded"},
    /* ReadAlreadyToday */ {"{time}: vandaag al gelezen, die lezing geldt", "{time} : déjà lue aujourd'hui, cette lecture vaut", "{time}: already read today, that read counts"},
    /* NoAppointmentToday */ {"{time}: geen afspraak vandaag voor deze patiënt", "{time} : pas de rendez-vous aujourd'hui pour ce patient", "{time}: no appointment today for this patient"},
    /* CardRecorded */ {"{time}: kaart gelezen: {name}, geregistreerd bij de zitting van vandaag", "{time} : carte lue : {name}, enregistrée sur la séance du jour", "{time}: card read: {name}, recorded on today's session"},
    /* CardAlreadyToday */ {"{time}: kaart gelezen: {name}, vandaag al gelezen, die lezing geldt", "{time} : carte lue : {name}, déjà lue aujourd'hui, cette lecture vaut", "{time}: card read: {name}, already read today, that read counts"},
    /* CardNoSession */ {"{time}: kaart gelezen: {name}, geen zitting vandaag; Dovrel biedt de kaart 5 minuten aan", "{time} : carte lue : {name}, pas de séance aujourd'hui ; Dovrel propose la carte pendant 5 minutes", "{time}: card read: {name}, no session today; Dovrel offers the card for 5 minutes"},
    /* Refused */ {"{time}: door Dovrel geweigerd ({code})", "{time} : refusée par Dovrel ({code})", "{time}: refused by Dovrel ({code})"},
    /* ChipUnreadable */ {"{time}: de chip is onleesbaar, typ het kaartnummer in Dovrel", "{time} : puce illisible, tapez le numéro de carte dans Dovrel", "{time}: the chip cannot be read, type the card number in Dovrel"},
    /* NotBelgianEid */ {"{time}: dit is geen Belgische eID-kaart", "{time} : ce n'est pas une carte eID belge", "{time}: this is not a Belgian eID card"},
    /* Unreachable */ {"{time}: Dovrel onbereikbaar, de lezing is niet verstuurd", "{time} : Dovrel injoignable, la lecture n'a pas été envoyée", "{time}: Dovrel could not be reached, the read was not sent"},
    /* CardNotPaired */ {"{time}: kaart ingestoken, maar deze computer is niet gekoppeld", "{time} : carte insérée, mais cet ordinateur n'est pas associé", "{time}: card inserted, but this computer is not paired"},
    /* UnpairItem */ {"Koppeling verbreken…", "Dissocier cet ordinateur…", "Unpair this computer…"},
    /* UnpairQuestion */ {"Koppeling met Dovrel verbreken? Deze computer registreert dan geen eID-lezingen meer. Je kunt hem opnieuw koppelen via dit menu.", "Dissocier cet ordinateur de Dovrel ? Il cesse d'enregistrer les lectures eID. Vous pourrez l'associer à nouveau depuis ce menu.", "Unpair this computer from Dovrel? It stops recording eID reads. You can connect it again from this menu."},
    /* OpenLog */ {"Logbestand openen", "Ouvrir le journal", "Open the log"},
    /* ConnectItem */ {"Deze computer koppelen", "Associer cet ordinateur", "Connect this computer"},
    /* Cancel */ {"Annuleren", "Annuler", "Cancel"},
}};

// Serves both overloads, since a list and a vector are walked alike. Each pair searches the text
// as the earlier pairs left it, so the order matters: with name = "{time}" given before time =
// "10:05", "{time}: {name}" becomes "{time}: {time}" and then "10:05: 10:05"; in the other order
// it ends as "10:05: {time}".
template <class Pairs>
std::string fill_all(std::string_view text, const Pairs& pairs) {
    // Works on a copy, because the view may point at a constant text of the table.
    std::string out(text);
    for (const auto& [key, value] : pairs) {
        // The braces are added here, so callers give the bare key: "time" for "{time}".
        const std::string placeholder = "{" + std::string(key) + "}";
        std::string::size_type at = out.find(placeholder);
        while (at != std::string::npos) {
            out.replace(at, placeholder.size(), value);
            // The search goes on behind the inserted value; from its start, a value that holds its
            // own placeholder would be replaced without end. In "Printer: {name}" the match is at
            // 9, so the value "{name}" moves the search to 9 + 6 = 15, the end of the text.
            at = out.find(placeholder, at + value.size());
        }
    }
    return out;
}

}  // namespace

// Neither number is checked against the table's bounds, so both arguments must be real
// enumerators.
const char* t(platform::i18n::Lang lang, Text key) {
    return TABLE[static_cast<std::size_t>(key)][static_cast<std::size_t>(lang)];
}

// For pairs written out in the call. Their views need to last only until it returns, as the result
// is a string of its own.
std::string fill(std::string_view text, std::initializer_list<Pair> pairs) { return fill_all(text, pairs); }

// For pairs gathered at run time; an empty vector gives the text back unchanged.
std::string fill(std::string_view text, const std::vector<Pair>& pairs) { return fill_all(text, pairs); }

}  // namespace workstation::strings
