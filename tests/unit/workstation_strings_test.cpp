/*
 * Checks the text table and the placeholder filling of the workstation's messages. The first test
 * walks all keys in three languages, then pins a few exact texts. The second runs fill on table
 * texts and on small literals that show the order in which pairs are applied.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "workstation/strings.h"

namespace {

using namespace workstation::strings;
using platform::i18n::Lang;

TEST(WorkstationStrings, EveryKeyHasATextInEveryLanguageWithOrdinarySpaces) {
    // The cast below relies on the Text values running from 0 to TEXT_COUNT - 1 without gaps.
    for (std::size_t k = 0; k < TEXT_COUNT; ++k) {
        for (Lang lang : {Lang::Nl, Lang::Fr, Lang::En}) {
            const char* text = t(lang, static_cast<Text>(k));
            // Must stop the test here, since strlen on a null pointer is undefined.
            ASSERT_NE(text, nullptr);
            EXPECT_GT(std::strlen(text), 0u);
            EXPECT_EQ(std::string(text).find("\xC2\xA0"), std::string::npos) << text;  // no-break space
            EXPECT_EQ(std::string(text).find("\xE2\x80\xAF"), std::string::npos) << text;
        }
    }
    EXPECT_STREQ(t(Lang::Fr, Text::PrinterName), "Imprimante : {name}");
    EXPECT_STREQ(t(Lang::Nl, Text::PrinterName), "Printer: {name}");
    EXPECT_STREQ(t(Lang::En, Text::PrinterName), "Printer: {name}");
    EXPECT_STREQ(t(Lang::Fr, Text::PairedAs), "Associé en tant que « {name} »");
    EXPECT_STREQ(t(Lang::En, Text::SendingRead), "{time}: sending the read…");
    EXPECT_STREQ(t(Lang::Nl, Text::Cancel), "Annuleren");
    EXPECT_STREQ(t(Lang::En, Text::Cancel), "Cancel");
}

TEST(WorkstationStrings, FillReplacesPlaceholdersPairByPair) {
    EXPECT_EQ(fill(t(Lang::En, Text::CardRecorded), {{"time", "09:05"}, {"name", "Ann Peeters"}}),
              "09:05: card read: Ann Peeters, recorded on today's session");
    EXPECT_EQ(fill("{name} and {name}", {{"name", "x"}}), "x and x");
    // A placeholder without a matching pair stays in the text as it is.
    EXPECT_EQ(fill("{time}: printed", {}), "{time}: printed");
    EXPECT_EQ(fill("{time}: printed", {{"name", "x"}}), "{time}: printed");
    // A value is never searched again for its own placeholder, but a later pair fills it.
    EXPECT_EQ(fill("{name}", {{"name", "{name}{name}"}}), "{name}{name}");
    // The first pair gives "{name} {name}", the second then fills both, so the order of the pairs
    // matters.
    EXPECT_EQ(fill("{time} {name}", {{"time", "{name}"}, {"name", "N"}}), "N N");
    EXPECT_EQ(fill("{error}", {{"error", "bad {word}"}}), "bad {word}");
    std::vector<Pair> pairs{{"time", "21:05"}, {"error", "paper out"}};
    EXPECT_EQ(fill(t(Lang::Fr, Text::PrintFailed), pairs), "21:05 : impression échouée (paper out)");
}

}  // namespace
