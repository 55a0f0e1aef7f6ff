// The region rules: which addresses are looked up, the country table, the
// continent rules and the reading of a geolocation reply.
#include "region/rules.hpp"

#include <gtest/gtest.h>

#include <string>

using region::coarseRegion;
using region::publicHostIP;
using region::replyRegion;

TEST(PublicHostIP, ExcludedRangesAndTheirNeighbours) {
    struct {
        std::string_view in;
        bool want;
    } cases[] = {
        {"100.128.0.1", true}, {"8.8.8.8", true}, {"1.0.0.1", true}, {"223.255.255.255", true},
        {"0.0.0.0", false}, {"255.255.255.255", false},
        // loopback
        {"127.0.0.1", false}, {"127.255.255.254", false}, {"126.255.255.255", true}, {"128.0.0.0", true},
        // multicast
        {"224.0.0.1", false}, {"239.255.255.255", false},
        // link-local
        {"169.254.0.1", false}, {"169.254.255.255", false}, {"169.253.255.255", true}, {"169.255.0.0", true},
        // private
        {"10.0.0.0", false}, {"10.255.255.255", false}, {"9.255.255.255", true}, {"11.0.0.0", true},
        {"172.16.0.0", false}, {"172.31.255.255", false}, {"172.15.255.255", true}, {"172.32.0.0", true},
        {"192.168.0.0", false}, {"192.168.1.20", false}, {"192.168.255.255", false},
        {"192.167.255.255", true}, {"192.169.0.0", true},
        // shared carrier space
        {"100.64.0.0", false}, {"100.64.0.1", false}, {"100.127.255.255", false},
        {"100.63.255.255", true}, {"100.128.0.0", true},
        // benchmarking
        {"198.18.0.0", false}, {"198.19.255.255", false}, {"198.17.255.255", true}, {"198.20.0.0", true},
        // protocol assignments and documentation
        {"192.0.0.0", false}, {"192.0.0.255", false}, {"192.0.1.0", true},
        {"192.0.2.0", false}, {"192.0.2.255", false}, {"192.0.3.0", true},
        {"198.51.100.0", false}, {"198.51.100.255", false}, {"198.51.99.255", true}, {"198.51.101.0", true},
        {"203.0.113.0", false}, {"203.0.113.255", false}, {"203.0.112.255", true}, {"203.0.114.0", true},
        // IPv4 written as IPv6, and IPv6
        {"::ffff:100.128.0.1", true}, {"::FFFF:100.128.0.1", true}, {"::ffff:10.0.0.1", false},
        {"::ffff:127.0.0.1", false}, {"::1", false}, {"::", false}, {"2001:db8::1", false}, {"2a00:1450::1", false},
        {"::100.128.0.1", false},
        // not addresses
        {"", false}, {"1.2.3", false}, {"1.2.3.4.5", false}, {"256.1.1.1", false}, {"01.2.3.4", false},
        {" 1.2.3.4", false}, {"1.2.3.4 ", false}, {"1.2.3.4:80", false}, {"example.com", false},
        {"100.128.0.1%lo", false}, {std::string_view("1.2.3.4\0", 8), false},
    };
    for (auto& c : cases) EXPECT_EQ(publicHostIP(c.in), c.want) << c.in;
}

// Both spellings of one address give the same dotted text, so they can be treated as the same
// host. Anything without an IPv4 address in it gives an empty string.
TEST(DottedIPv4, BothWrittenForms) {
    EXPECT_EQ(region::dottedIPv4("100.128.0.1"), "100.128.0.1");
    EXPECT_EQ(region::dottedIPv4("::ffff:100.128.0.1"), "100.128.0.1");
    EXPECT_EQ(region::dottedIPv4("::1"), "");
    EXPECT_EQ(region::dottedIPv4("nonsense"), "");
}

// Holds a second copy of the country table, so a country added to or moved in the rules has to be
// changed here as well.
TEST(CoarseRegion, EveryTableCountryWinsOverTheContinent) {
    struct {
        // Two-letter codes with exactly one space between them; the loop below relies on this
        // spacing.
        std::string_view region, countries;
    } table[] = {
        {"ME", "AE BH CY IL IQ IR JO KW LB OM PS QA SA SY TR YE"},
        {"SA-ASIA", "AF BD BT IN LK MV NP PK"},
        {"SEA", "BN ID KH LA MM MY PH SG TH TL VN"},
        {"EA", "CN HK JP KP KR MN MO TW"},
    };
    int n = 0;
    for (auto& row : table) {
        // Each code and its space take three characters. The condition i + 2 <= size lets in the
        // last code, which has no space behind it: the EA row is 23 characters long, and its last
        // code starts at 21.
        for (std::size_t i = 0; i + 2 <= row.countries.size(); i += 3, ++n) {
            std::string cc(row.countries.substr(i, 2));
            // A continent that would give another region, or none.
            EXPECT_EQ(coarseRegion(cc, "Europe", 10), row.region) << cc;
            // Antarctica alone gives no region, so the answer can come from the country only.
            EXPECT_EQ(coarseRegion(cc, "Antarctica", 0), row.region) << cc;
            std::string lower = cc;
            // Valid for the capital letters A to Z, which is all the table holds.
            for (auto& ch : lower) ch = static_cast<char>(ch - 'A' + 'a');
            EXPECT_EQ(coarseRegion(lower, "", 0), row.region) << lower;
        }
    }
    // 16 + 8 + 11 + 8 codes. The count catches a row that the loop cuts short or reads out of
    // step.
    EXPECT_EQ(n, 43);
}

// The country table is asked first, then the continent, whose name is compared without regard to
// case but with its spaces. Longitude splits two continents: Asia is EA from 100 on and ME below;
// North America is NA-WEST at -108, NA-CENTRAL from -107.9 to -90 and NA-EAST at -89.9. Country SA
// gives ME, while region SA comes from the continent South America.
TEST(CoarseRegion, CountryAndContinentRules) {
    struct {
        std::string_view country, continent;
        // Matters for Asia and North America only; the South America rows give SA at -47 and at
        // 100 alike.
        double longitude;
        std::string_view want;
    } cases[] = {
        {"jp", "", 0, "EA"},
        {"SA", "South America", -60, "ME"},
        {"AF", "Africa", 20, "SA-ASIA"},
        {"TR", "Europe", 30, "ME"},
        {"CY", "Europe", 33, "ME"},
        // outside the table: the continent decides
        {"RU", "Asia", 100, "EA"},
        {"RU", "asia", 99.9, "ME"},
        {"KZ", "ASIA", 100.0001, "EA"},
        {"", "Asia", -10, "ME"},
        {"JPN", "Asia", 139, "EA"},  // three letters never match the table
        {"J", "Asia", 10, "ME"},
        {"US", "North America", -108, "NA-WEST"},
        {"US", "north america", -122.4, "NA-WEST"},
        {"US", "NORTH AMERICA", -107.9, "NA-CENTRAL"},
        {"MX", "North America", -90, "NA-CENTRAL"},
        {"US", "North America", -89.9, "NA-EAST"},
        {"CA", "North America", 0, "NA-EAST"},
        {"BR", "South America", -47, "SA"},
        {"AR", "south america", 100, "SA"},
        {"NG", "Africa", 8, "AF"},
        {"DE", "Europe", 10, "EU"},
        {"AU", "Oceania", 150, "OCE"},
        {"AQ", "Antarctica", 0, ""},
        {"XX", "", 0, ""},
        {"", "", 0, ""},
        {"DE", " Europe", 10, ""},
    };
    for (auto& c : cases)
        EXPECT_EQ(coarseRegion(c.country, c.continent, c.longitude), c.want)
            << c.country << " / " << c.continent << " / " << c.longitude;
}

// A reply counts only if it is one complete JSON object with "success" set to the boolean true. A
// member of the wrong type voids the whole reply: JP alone would give EA, but with a null
// continent the result is empty. Missing members are allowed, and unknown ones are ignored.
TEST(ReplyRegion, ShapeOfTheReply) {
    // The raw string ends with the opening quote of the pad value; the closing quote and brace
    // follow after the 5000 characters.
    std::string big = R"({"success":true,"country_code":"DE","continent":"Europe","longitude":10,"pad":")" +
                      std::string(5000, 'x') + "\"}";
    // The 40 brackets are closed again, so the text is balanced and it is the depth of nesting
    // that gets it refused.
    std::string deep = R"({"success":true,"country_code":"DE","x":)" + std::string(40, '[') + std::string(40, ']') + "}";
    struct {
        // Views into big and deep as well, so both strings have to live as long as the table.
        std::string_view body, want;
    } cases[] = {
        {R"({"success":true,"country_code":"JP","continent":"Asia","longitude":139.69})", "EA"},
        {R"({"ip":"8.8.8.8","success":true,"type":"IPv4","continent":"North America","country_code":"US",)"
         R"("longitude":-122,"flag":{"emoji":"x"},"connection":{"asn":15169}})",
         "NA-WEST"},
        {R"({"success":true,"continent":"North America","longitude":-95})", "NA-CENTRAL"},
        {R"({"success":true,"continent":"North America"})", "NA-EAST"},  // missing longitude counts as zero
        {R"({"success":true,"country_code":"SG"})", "SEA"},
        {R"({"success":true,"country_code":"DE","continent":"Europe","longitude":10} )", "EU"},
        {big, "EU"},  // the body limit is the client's; the parser takes any length
        // "success" must be true
        {R"({"success":false,"country_code":"JP"})", ""},
        {R"({"country_code":"JP","continent":"Asia"})", ""},
        {R"({"success":"true","country_code":"JP"})", ""},
        {R"({"success":1,"country_code":"JP"})", ""},
        // members of the wrong type
        {R"({"success":true,"country_code":81,"continent":"Asia","longitude":139})", ""},
        {R"({"success":true,"country_code":"JP","continent":null})", ""},
        {R"({"success":true,"continent":"Asia","longitude":"139"})", ""},
        // not a JSON object
        {R"([{"success":true,"country_code":"JP"}])", ""},
        {R"("success")", ""},
        {"", ""},
        {"garbage", ""},
        {R"({"success":true,"country_code":"JP")", ""},
        {R"({"success":true,"country_code":"JP"} x)", ""},
        {R"({"success":true,"country_code":"JP",})", ""},
        {"{\"success\":true,\"country_code\":\"J\xff\"}", ""},
        {deep, ""},
    };
    // The message is cut to 120 characters, so a failure of the padded row doesn't flood the
    // output.
    for (auto& c : cases) EXPECT_EQ(replyRegion(c.body), c.want) << c.body.substr(0, 120);
}
