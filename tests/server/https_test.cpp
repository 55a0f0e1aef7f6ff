// The real relay binary in server mode: HTTPS with its own certificate, the
// sign-in gate, the lockout, and hostile clients. Each test process runs in
// a network namespace of its own.
#include "../loopback_v6.hpp"
#include "tls_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>

#include <sys/resource.h>

namespace {
using namespace harness;
using tlsclient::roundTripTLS;
using tlsclient::loginRequest;
using tlsclient::httpRequest;
using tlsclient::shell;
namespace fs = std::filesystem;

// Only letters, digits and hyphens, so the tests can append it to "password=" in a form body
// without escaping.
constexpr const char* password = "correct-horse-42";

// An absent header reads as an empty string, so a comparison with the wanted value fails with a
// readable message and at() does not throw.
std::string header(const reply& r, const std::string& name) { return r.headers.count(name) ? r.headers.at(name) : ""; }

// Also applied to refusals such as 400, 401, 403, 413, 429 and 431, so these headers must not
// depend on a request getting as far as a page. The checks are non-fatal, so one call reports
// every header that is wrong.
void expectSecure(const reply& r, std::string_view what) {
    EXPECT_EQ(header(r, "x-frame-options"), "DENY") << what << r.raw;
    EXPECT_EQ(header(r, "strict-transport-security"), "max-age=86400") << what;
    EXPECT_EQ(header(r, "x-content-type-options"), "nosniff") << what;
}

// A page's policy: its own inline style (and script) by hash, nothing else;
// no referrer leaves the panel (the sign-in page keeps it within, so that
// its form's post carries the panel's origin).
void expectPagePolicy(const reply& r, bool script, std::string_view what) {
    std::string csp = header(r, "content-security-policy");
    std::regex form(std::string("default-src 'none'; style-src 'sha256-[A-Za-z0-9+/]{43}='") +
                    (script ? "; script-src 'sha256-[A-Za-z0-9+/]{43}='; connect-src 'self'" : "") +
                    "; form-action 'self'; base-uri 'none'; frame-ancestors 'none'");
    EXPECT_TRUE(std::regex_match(csp, form)) << what << ": " << csp;
    EXPECT_EQ(header(r, "referrer-policy"), script ? "no-referrer" : "same-origin") << what;
}

// The search resumes one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa".
std::size_t count(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The fingerprint logged after label in out, "" when there is none of the
// form "AB:CD:...", 32 pairs of upper-case hex digits.
std::string fingerprintIn(const std::string& out, const std::string& label) {
    auto at = out.find(label);
    if (at == std::string::npos) return "";
    std::string fp = out.substr(at + label.size(), 95);
    if (fp.size() != 95) return "";
    for (std::size_t i = 0; i < fp.size(); ++i) {
        bool hex = (fp[i] >= '0' && fp[i] <= '9') || (fp[i] >= 'A' && fp[i] <= 'F');
        if (i % 3 == 2 ? fp[i] != ':' : !hex) return "";
    }
    return fp;
}

class Server : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("https_test_" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        pwFile = (dir / "panel-password").string();
        port = freePortPair();
        ASSERT_NE(port, 0);
        pp = port + 1;
    }
    void TearDown() override {
        r.stop();
        // The password shows nowhere in the relay's output.
        std::string pw = readPassword();
        if (!pw.empty()) {
            EXPECT_EQ(r.output().find(pw), std::string::npos) << r.output();
        }
        fs::remove_all(dir);
    }
    std::string readPassword() {
        std::ifstream in(pwFile);
        std::string s;
        std::getline(in, s);
        return s;
    }
    void writePassword(std::string_view content) { std::ofstream(pwFile) << content; }
    // Starts the relay (again) and waits for this start's panel line: the
    // output of an earlier start holds one already.
    bool start() {
        const std::string line =
            "Panel: https://<this server's address>:" + std::to_string(pp) + " (password in " + pwFile + ")\n";
        const std::size_t before = count(r.output(), line);
        if (!r.start({"--server", std::to_string(port), "--password-file=" + pwFile})) return false;
        for (int i = 0; i < 50 && count(r.output(), line) == before; ++i) r.waitFor("\x01", 100ms);
        return count(r.output(), line) > before;
    }
    void startWithPassword() {
        writePassword(std::string(" ") + password + " \n");
        ASSERT_TRUE(start()) << r.output();
    }
    // Signs in and returns the session cookie "relay_session=...".
    std::string signIn(const char* from = "127.0.0.1") {
        auto rep = roundTripTLS(pp, loginRequest(std::string("password=") + password), from);
        EXPECT_EQ(rep.status, 303) << rep.raw;
        auto c = rep.headers["set-cookie"];
        return c.substr(0, c.find(';'));
    }
    // One sign-in attempt of an attack of many at once. On a machine starved
    // of CPU the relay drops a connection whose TLS handshake outlasts its
    // limit: a request it cannot have read is made again (five times at
    // most), never one it may have taken and counted, whose reply is waited
    // for 30 s.
    harness::reply attempt(const std::string& request, const char* from) {
        harness::reply rep;
        bool unread = true;
        for (int again = 0; again < 5 && unread; ++again) rep = roundTripTLS(pp, request, from, 30000ms, &unread);
        return rep;
    }
    void expectUp() {
        EXPECT_TRUE(r.alive());
        auto page = roundTripTLS(pp, httpRequest("GET", "/"));
        EXPECT_EQ(page.status, 200) << page.raw;
        int fd = connectTo(port);
        EXPECT_GE(fd, 0);
        if (fd >= 0) {
            sendAll(fd, "VNTREL1 LIST\n");
            EXPECT_EQ(readUntil(fd, 3000ms, "END\n"), "END\n");
            ::close(fd);
        }
    }
    std::string sClient(const std::string& opts) {
        return shell("timeout 10 openssl s_client -connect 127.0.0.1:" + std::to_string(pp) + " " + opts + " </dev/null");
    }

    relay r;
    fs::path dir;
    // A test may point this elsewhere before start(); readPassword() and TearDown then follow the
    // new path.
    std::string pwFile;
    // port is the relay's plain port and pp = port + 1 the panel's HTTPS port. Both stay 0 until
    // SetUp has found a pair.
    int port = 0, pp = 0;
};

TEST_F(Server, CertificateFields) {
    std::time_t before = std::time(nullptr);
    startWithPassword();
    std::time_t after = std::time(nullptr);
    const std::string pem = dir / "cert.pem";
    shell("timeout 10 openssl s_client -connect 127.0.0.1:" + std::to_string(pp) + " </dev/null 2>/dev/null | openssl x509 -out " + pem);
    auto text = shell("openssl x509 -in " + pem + " -noout -text");
    for (auto want : {"Version: 3 (0x2)", "Signature Algorithm: ecdsa-with-SHA256", "Issuer: CN = Vantorel relay panel\n",
                      "Subject: CN = Vantorel relay panel\n", "Public-Key: (256 bit)", "ASN1 OID: prime256v1",
                      "X509v3 Key Usage: critical\n                Digital Signature\n",
                      "X509v3 Extended Key Usage: \n                TLS Web Server Authentication\n",
                      "X509v3 Subject Alternative Name: \n                DNS:localhost, IP Address:127.0.0.1\n"})
        EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
    EXPECT_EQ(text.find("Basic Constraints"), std::string::npos);
    EXPECT_EQ(count(text, "X509v3 "), 4u) << text;  // the heading and three extensions, no other

    // Serial below 2^62: at most 16 hex digits, the first below 4.
    auto serial = shell("openssl x509 -in " + pem + " -noout -serial");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(serial, m, std::regex("serial=([0-9A-F]+)"))) << serial;
    std::string hex = m[1].str();
    hex.erase(0, std::min(hex.find_first_not_of('0'), hex.size() - 1));
    EXPECT_TRUE(hex.size() < 16 || (hex.size() == 16 && hex[0] < '4')) << hex;

    // Valid from one hour before the start to 3650 days after it.
    auto dates = shell("openssl x509 -in " + pem + " -noout -startdate -enddate -dateopt iso_8601");
    auto when = [&](const char* key) -> std::time_t {
        std::smatch d;
        if (!std::regex_search(dates, d, std::regex(std::string(key) + "=(\\d+)-(\\d+)-(\\d+) (\\d+):(\\d+):(\\d+)Z"))) return 0;
        std::tm tm{};
        tm.tm_year = std::stoi(d[1]) - 1900;
        tm.tm_mon = std::stoi(d[2]) - 1;
        tm.tm_mday = std::stoi(d[3]);
        tm.tm_hour = std::stoi(d[4]);
        tm.tm_min = std::stoi(d[5]);
        tm.tm_sec = std::stoi(d[6]);
        return ::timegm(&tm);
    };
    std::time_t nb = when("notBefore"), na = when("notAfter");
    EXPECT_GE(nb, before - 3600 - 1) << dates;
    EXPECT_LE(nb, after - 3600 + 1) << dates;
    EXPECT_GE(na, before + 3650L * 86400 - 1) << dates;
    EXPECT_LE(na, after + 3650L * 86400 + 1) << dates;

    // A restart keeps the key and the certificate.
    r.stop();
    ASSERT_TRUE(start()) << r.output();
    auto again = shell("timeout 10 openssl s_client -connect 127.0.0.1:" + std::to_string(pp) +
                       " </dev/null 2>/dev/null | openssl x509 -noout -pubkey");
    auto first = shell("openssl x509 -in " + pem + " -noout -pubkey");
    EXPECT_NE(first.find("BEGIN PUBLIC KEY"), std::string::npos);
    EXPECT_EQ(again, first);
}

// The key and the certificate are kept beside the password file and used
// again while they can be: the same fingerprint after a restart. A missing,
// damaged, mismatched or nearly expired pair is replaced, and the log says
// why.
TEST_F(Server, CertificateKeptAcrossRestartsAndRenewed) {
    const std::string label = "Panel certificate SHA-256 fingerprint: ";
    const std::string keyFile = (dir / "panel-key.pem").string(), certFile = (dir / "panel-cert.pem").string();
    std::size_t mark = 0;  // where the output of the latest start begins
    // Whether the latest start has logged text, within five seconds.
    auto logged = [&](const std::string& text) {
        for (int i = 0; i < 50 && r.output().find(text, mark) == std::string::npos; ++i) r.waitFor("\x01", 100ms);
        return r.output().find(text, mark) != std::string::npos;
    };
    // Starts the relay again; its certificate's fingerprint, "" when none.
    auto restart = [&]() -> std::string {
        r.stop();
        mark = r.output().size();
        if (!start() || !logged(label)) return "";
        return fingerprintIn(r.output().substr(mark), label);
    };
    // The fingerprint of the kept certificate file, in the log's form.
    auto ofFile = [&] {
        auto t = shell("openssl x509 -in " + certFile + " -noout -fingerprint -sha256");
        auto eq = t.find('=');
        return eq == std::string::npos ? std::string() : t.substr(eq + 1, 95);
    };
    auto expectKeptSafely = [&](const std::string& fp, std::string_view what) {
        EXPECT_EQ(ofFile(), fp) << what;
        for (auto& f : {keyFile, certFile})
            EXPECT_EQ(fs::status(f).permissions(), fs::perms::owner_read | fs::perms::owner_write) << what << " " << f;
        EXPECT_FALSE(fs::exists(keyFile + ".new") || fs::exists(certFile + ".new")) << what;
        // The key file holds the key of the certificate.
        EXPECT_EQ(shell("openssl pkey -in " + keyFile + " -pubout 2>&1"),
                  shell("openssl x509 -in " + certFile + " -noout -pubkey 2>&1"))
            << what;
    };

    writePassword(std::string(password) + "\n");
    std::string fp = restart();
    ASSERT_FALSE(fp.empty()) << r.output();
    EXPECT_TRUE(logged("Panel certificate: a new one, kept in " + dir.string() + " for the next starts\n"))
        << r.output();
    expectKeptSafely(fp, "first start");

    EXPECT_EQ(restart(), fp) << r.output();
    EXPECT_TRUE(logged("Panel certificate: the one kept in " + dir.string() + ", valid until ")) << r.output();
    EXPECT_NE(roundTripTLS(pp, httpRequest("GET", "/")).body.find(label + fp), std::string::npos);

    // A pair that expires within the month, made by openssl itself.
    shell("cd " + dir.string() + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "
          "/CN=soon -days 2 -keyout soon-key.pem -out soon-cert.pem");
    ASSERT_TRUE(fs::exists(dir / "soon-cert.pem"));
    struct {
        const char* name;
        std::string damage;  // a shell command run in the folder while the relay is stopped
        std::string why;     // what the log says of the kept one
    } cases[] = {
        {"the key removed", "rm panel-key.pem",
         "could not be read (open " + keyFile + ": No such file or directory)"},
        {"a damaged certificate", "echo garbage > panel-cert.pem", "is damaged (panel-cert.pem holds no certificate)"},
        {"a cut key", "head -c 60 panel-key.pem > k && mv k panel-key.pem", "is damaged (panel-key.pem holds no key)"},
        {"the key of another pair", "cp soon-key.pem panel-key.pem", "does not belong to the kept key"},
        {"a certificate about to expire", "cp soon-key.pem panel-key.pem && cp soon-cert.pem panel-cert.pem",
         "expires on "},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        r.stop();
        shell("cd " + dir.string() + " && " + c.damage);
        std::string before = fp;
        fp = restart();
        ASSERT_FALSE(fp.empty()) << r.output();
        EXPECT_NE(fp, before);
        EXPECT_TRUE(logged("Panel certificate: a new one, since the kept one " + c.why)) << r.output().substr(mark);
        EXPECT_TRUE(logged("; kept in " + dir.string() + " for the next starts\n")) << r.output().substr(mark);
        expectKeptSafely(fp, c.name);
        EXPECT_EQ(restart(), fp) << r.output().substr(mark);
    }
}

// Where nothing can be kept, the certificate serves this run and the log
// says so, and why the kept one was not used.
TEST_F(Server, CertificateThatCannotBeKeptIsSaid) {
    writePassword(std::string(password) + "\n");
    struct {
        const char* name;
        std::string inTheWay;  // a folder with something in it, where a file goes
        std::string want;
    } cases[] = {
        {"no room for the new key", "panel-key.pem.new",
         "Panel certificate: a new one for this run only, since it couldn't be kept in " + dir.string() +
             " (open " + (dir / "panel-key.pem.new").string() + ": File exists); browsers will meet another one "
             "after a restart\n"},
        {"a folder in the certificate's place", "panel-cert.pem",
         ") and the new one couldn't be kept in " + dir.string() + " (rename " +
             (dir / "panel-cert.pem.new").string() + ": Is a directory); browsers will meet another one after a "
             "restart\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "panel-key.pem.new");
        fs::create_directories(dir / c.inTheWay / "x");
        r.stop();
        ASSERT_TRUE(start()) << r.output();
        EXPECT_TRUE(r.waitFor(c.want)) << r.output();
        EXPECT_TRUE(r.waitFor("Panel certificate: a new one for this run only, since ")) << r.output();
        EXPECT_TRUE(r.waitFor("Panel certificate SHA-256 fingerprint: ")) << r.output();
        expectUp();
    }
}

TEST_F(Server, TlsVersionsAndSuites) {
    startWithPassword();
    struct {
        // opts goes to s_client and want must appear in its output. The two oldest versions need
        // SECLEVEL=0 on the client side, or openssl would decline to offer them itself and the
        // server's alert would not be seen.
        std::string opts, want;
    } cases[] = {
        // Old versions get the server's protocol_version alert.
        {"-tls1 -cipher DEFAULT:@SECLEVEL=0", "alert protocol version"},
        {"-tls1_1 -cipher DEFAULT:@SECLEVEL=0", "alert protocol version"},
        {"-tls1_2", "New, TLSv1.2, Cipher is ECDHE-ECDSA-"},
        {"-tls1_3", "New, TLSv1.3, Cipher is TLS_"},
        {"-tls1_2 -cipher ECDHE-ECDSA-CHACHA20-POLY1305", "Cipher is ECDHE-ECDSA-CHACHA20-POLY1305"},
        {"-tls1_3 -groups prime256v1", "Server Temp Key: ECDH, prime256v1"},
        // CBC and static suites are not offered, nor curves outside the list.
        {"-tls1_2 -cipher ECDHE-ECDSA-AES128-SHA", "alert handshake failure"},
        {"-tls1_2 -cipher ECDHE-ECDSA-AES256-SHA384", "alert handshake failure"},
        {"-tls1_3 -groups secp521r1", "alert handshake failure"},
    };
    for (auto& c : cases) {
        auto out = sClient(c.opts);
        EXPECT_NE(out.find(c.want), std::string::npos) << c.opts << "\n" << out;
        // The wanted text also tells which outcome is due: a case that expects an alert must end
        // without a cipher, which s_client prints as (NONE), and the other cases must not. A
        // matching phrase alone is therefore not enough.
        bool refused = c.want.find("alert") != std::string::npos;
        EXPECT_EQ(out.find("Cipher is (NONE)") != std::string::npos, refused) << c.opts << "\n" << out;
    }
    expectUp();
}

TEST_F(Server, SignInOpensThePanel) {
    startWithPassword();
    auto page = roundTripTLS(pp, httpRequest("GET", "/"));
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("<form method=\"post\" action=\"/login\">"), std::string::npos);
    expectSecure(page, "page");
    expectPagePolicy(page, false, "sign-in page");
    EXPECT_EQ(page.headers["cache-control"], "no-store");
    // Without a session the API answers with a plain 401, whereas "/" serves the sign-in form with
    // status 200.
    auto denied = roundTripTLS(pp, httpRequest("GET", "/api/status"));
    EXPECT_EQ(denied.status, 401);
    EXPECT_EQ(denied.body, "sign in first\n");
    expectSecure(denied, "401");

    // In a form body both %20 and + stand for a space, so the relay receives the password with a
    // blank on each side and must trim it here, just as it does for the file.
    auto ok = roundTripTLS(pp, loginRequest(std::string("password=%20") + password + "+"));
    ASSERT_EQ(ok.status, 303) << ok.raw;
    EXPECT_EQ(ok.headers["location"], "/");
    EXPECT_EQ(ok.headers["cache-control"], "no-store");
    expectSecure(ok, "303");
    // The token is 32 characters of the URL-safe base64 alphabet, and 604800 seconds are seven
    // days.
    std::regex cookieForm("relay_session=[A-Za-z0-9_-]{32}; Path=/; Max-Age=604800; HttpOnly; Secure; SameSite=Strict");
    EXPECT_TRUE(std::regex_match(ok.headers["set-cookie"], cookieForm)) << ok.headers["set-cookie"];
    // 46 is the 14 characters of "relay_session=" plus the 32 of the token, which leaves the
    // attributes out.
    std::string cookie = "Cookie: " + ok.headers["set-cookie"].substr(0, 46) + "\r\n";
    // The log masks the last part of an IPv4 address, hence the literal x.
    EXPECT_TRUE(r.waitFor("Panel: signed in from 127.0.0.x\n")) << r.output();

    // All of these carry a valid session. The recheck is refused even so: the cookie alone is not
    // enough for that POST.
    struct {
        std::string method, target;
        int status;
        std::string inBody;
    } cases[] = {
        {"GET", "/", 200, "<title>Vantorel Relay</title>"},
        {"GET", "/api/status", 200, "\"gamesTotal\":0"},
        {"GET", "/login", 404, "404 page not found\n"},
        {"POST", "/api/recheck", 403, "no\n"},
        {"HEAD", "/", 200, ""},
    };
    for (auto& c : cases) {
        auto rep = roundTripTLS(pp, httpRequest(c.method, c.target, cookie));
        EXPECT_EQ(rep.status, c.status) << c.method << " " << c.target << rep.raw;
        // For HEAD the wanted text is empty and matches any body, so that case checks just the
        // status and the headers.
        EXPECT_NE(rep.body.find(c.inBody), std::string::npos) << c.target;
        expectSecure(rep, c.target);
    }
    auto panelPage = roundTripTLS(pp, httpRequest("GET", "/", cookie));
    // Unlike the sign-in page, the panel page has a script, so its policy must also carry a script
    // hash and allow connections to its own origin.
    expectPagePolicy(panelPage, true, "panel page");
    // A token the relay never made, or a garbled cookie, is no session.
    // Control bytes in a header are refused by the parser itself.
    struct {
        std::string header;
        int status;
    } noSession[] = {{"Cookie: relay_session=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\r\n", 401},
                     {"Cookie: relay_session=\x80\xff; ;;==; relay_session\r\n", 401},
                     {"Cookie: " + std::string(8000, 'x') + "\r\n", 401},
                     {"Cookie: relay_session=\x01\x7f\r\n", 400}};
    for (auto& c : noSession) {
        auto rep = roundTripTLS(pp, httpRequest("GET", "/api/status", c.header));
        // Prints the header's length, not its content, because some of these headers hold raw
        // bytes and one is about 8000 characters long.
        EXPECT_EQ(rep.status, c.status) << c.header.size();
        expectSecure(rep, "no session");
    }
}

TEST_F(Server, WrongPasswordHoldsBackOnlyItsOwnReply) {
    startWithPassword();
    // Atomic because the main thread reads it while the other thread runs. The reply itself is a
    // plain object and is read only after the join.
    std::atomic<bool> wrongDone{false};
    reply wrong;
    auto t0 = clk::now();
    std::thread t([&] {
        wrong = roundTripTLS(pp, loginRequest("password=not-it"));
        wrongDone = true;
    });
    // A head start, so that the wrong password is already being held back when the second request
    // arrives.
    std::this_thread::sleep_for(100ms);
    auto other = roundTripTLS(pp, httpRequest("GET", "/api/status"));
    // Must be sampled before the join; afterwards wrongDone is true in any case and the test could
    // no longer tell which reply came first.
    bool otherFirst = !wrongDone;
    t.join();
    auto took = clk::now() - t0;
    EXPECT_EQ(other.status, 401);
    EXPECT_TRUE(otherFirst) << "a request on another connection waited for the wrong password";
    EXPECT_EQ(wrong.status, 403);
    EXPECT_NE(wrong.body.find("Wrong password"), std::string::npos);
    expectSecure(wrong, "403");
    EXPECT_GE(took, 1000ms);
    EXPECT_TRUE(r.waitFor("Panel: wrong password from 127.0.0.x\n")) << r.output();
}

TEST_F(Server, EightWrongPasswordsLockTheAddressOut) {
    startWithPassword();
    // Eight at once from one address: each passes the lockout test before
    // any is recorded, and each is answered after its one-second wait.
    std::vector<std::thread> ts;
    std::atomic<int> forbidden{0};
    // Sent in parallel, the eight one-second waits overlap; one after the other they would take at
    // least eight seconds.
    for (int i = 0; i < 8; ++i)
        ts.emplace_back([&] {
            if (roundTripTLS(pp, loginRequest("password=guess"), "127.0.0.2").status == 403) ++forbidden;
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(forbidden, 8);
    auto t0 = clk::now();
    // The right password on purpose: a locked-out address must be turned away before its password
    // counts for anything.
    auto locked = roundTripTLS(pp, loginRequest(std::string("password=") + password), "127.0.0.2");
    EXPECT_EQ(locked.status, 429);
    EXPECT_LT(clk::now() - t0, 1000ms) << "the lockout reply is not held back";
    EXPECT_NE(locked.body.find("Too many wrong tries. Wait 15 minutes"), std::string::npos);
    expectSecure(locked, "429");
    // Another address still signs in.
    signIn("127.0.0.3");
    EXPECT_TRUE(r.waitFor("Panel: signed in from 127.0.0.x\n"));
    // Exactly eight: the try that met the lockout must not be logged as a wrong password.
    EXPECT_EQ(count(r.output(), "Panel: wrong password from 127.0.0.x"), 8u) << r.output();
}

TEST_F(Server, AnIPv6Slash64SharesOneLockout) {
    std::vector<std::string> block;
    // Nine addresses: eight to use up the tries, and a ninth that has sent nothing when it finds
    // itself locked out.
    for (int i = 1; i <= 9; ++i) block.push_back(testnet::inBlock("fd00::", i));
    const std::string next = "fd00:0:0:1::1";  // the /64 beside it
    std::vector<std::string> all = block;
    all.push_back(next);
    // Adding addresses needs rights that the test may lack. It then skips, before a relay has been
    // started.
    if (!testnet::addLoopbackV6(all)) GTEST_SKIP() << "cannot add IPv6 addresses to lo here";
    startWithPassword();
    // Eight wrong passwords at once, each from an address of its own in
    // one /64: together they lock the whole /64 out.
    std::vector<std::thread> ts;
    std::atomic<int> forbidden{0};
    for (int i = 0; i < 8; ++i)
        ts.emplace_back([&, i] {
            if (roundTripTLS(pp, loginRequest("password=guess"), block[i].c_str()).status == 403) ++forbidden;
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(forbidden, 8);
    // This address makes its first request here, with the right password, so a 429 can only come
    // from what its neighbours did.
    auto locked = roundTripTLS(pp, loginRequest(std::string("password=") + password), block[8].c_str());
    EXPECT_EQ(locked.status, 429) << "a ninth address of the /64 is locked out";
    // An address that took part is locked out as well, and a further wrong password now gets 429
    // in place of 403.
    EXPECT_EQ(roundTripTLS(pp, loginRequest("password=guess"), block[0].c_str()).status, 429);
    // The next /64 signs in, and the log names each address itself.
    signIn(next.c_str());
    // The escaped bytes are the UTF-8 ellipsis: the expected line shows the address's /64 and cuts
    // off the rest.
    EXPECT_TRUE(r.waitFor("Panel: signed in from fd00:0:0:1::\xE2\x80\xA6\n")) << r.output();
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(count(r.output(), "Panel: wrong password from " + block[i] + "\n"), 1u) << block[i] << r.output();
}

// One host holds at most 32 open connections; an IPv6 host is its /64,
// whatever address of it each connection comes from.
TEST_F(Server, OpenConnectionsPerHostAndPerIPv6Slash64) {
    std::vector<std::string> block;
    for (int i = 1; i <= 33; ++i) block.push_back(testnet::inBlock("fd00::", i));
    const std::string next = "fd00:0:0:1::1";  // the /64 beside it
    std::vector<std::string> all = block;
    all.push_back(next);
    if (!testnet::addLoopbackV6(all)) GTEST_SKIP() << "cannot add IPv6 addresses to lo here";
    startWithPassword();
    // A connection the relay closes at once is readable (end of stream)
    // long before the 5 s header limit would close a silent one.
    auto closedWithin = [](int fd, int ms) {
        // A TLS server sends nothing before the client's first message, and these clients stay
        // silent, so a readable socket means that the relay has closed it.
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, ms) == 1;
    };
    std::vector<int> held;
    auto open = [&](const std::string& from) {
        int fd = tlsclient::dial(pp, from.c_str(), 2000ms);
        EXPECT_GE(fd, 0) << from;
        if (fd >= 0) held.push_back(fd);
        return fd;
    };
    // Brings both hosts exactly to the limit of 32, so that the next connection of each is the
    // first one too many.
    for (int i = 0; i < 32; ++i) open(block[i]);
    for (int i = 0; i < 32; ++i) open("127.6.0.1");
    EXPECT_TRUE(closedWithin(open(block[32]), 1000)) << "a 33rd address of the /64 was let in";
    EXPECT_TRUE(closedWithin(open("127.6.0.1"), 1000)) << "a 33rd connection of one IPv4 address was let in";
    int beside = open(next), other = open("127.6.0.2");
    // Being let in shows only as the absence of a close, so the relay first gets half a second to
    // act; the polls after it do not wait.
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(closedWithin(beside, 0)) << "the /64 beside it was shut out";
    EXPECT_FALSE(closedWithin(other, 0)) << "another IPv4 address was shut out";
    EXPECT_FALSE(closedWithin(held.front(), 0)) << "a held connection was closed";
    EXPECT_FALSE(closedWithin(held[32], 0)) << "a held connection was closed";
    for (int fd : held) ::close(fd);
    expectUp();
}

TEST_F(Server, ThousandsOfAttemptsFromManyAddresses) {
    startWithPassword();
    // 200 addresses, 10 wrong passwords each, all addresses at once: eight
    // are refused after the wait, the ninth and tenth are locked out.
    constexpr int hosts = 200, tries = 10;
    std::atomic<int> forbidden{0}, locked{0}, other{0};
    // Read the relay's log as it comes, or its writes fill the pipe and stall it.
    std::atomic<bool> attacking{true};
    std::thread drain([&] {
        while (attacking) r.waitFor("\x01", 200ms);
    });
    std::vector<std::thread> ts;
    auto minute = [] { return std::time(nullptr) / 60; };
    const auto firstMinute = minute();
    for (int h = 0; h < hosts; ++h)
        ts.emplace_back([&, h] {
            std::string from = "127.1." + std::to_string(h / 250) + "." + std::to_string(h % 250 + 1);
            for (int i = 0; i < tries; ++i) {
                auto rep = attempt(loginRequest("password=wrong" + std::to_string(i)), from.c_str());
                (rep.status == 403 ? forbidden : rep.status == 429 ? locked : other)++;
            }
        });
    for (auto& t : ts) t.join();
    const auto minutes = static_cast<std::size_t>(minute() - firstMinute + 1);
    attacking = false;
    drain.join();
    EXPECT_EQ(forbidden, hosts * 8);
    EXPECT_EQ(locked, hosts * 2);
    EXPECT_EQ(other, 0);
    signIn("127.2.0.1");
    expectUp();
    r.waitFor("\x01", 200ms);
    // Eight hosts a minute are logged one by one; the wrong passwords of
    // the others go into one summary once the minute is over. A slow run
    // (the sanitizers) spans more than one minute.
    auto logged = count(r.output(), "Panel: wrong password from 127.1.");
    EXPECT_GE(logged, std::size_t(8 * 8));
    EXPECT_LE(logged, std::size_t(8 * 8) * minutes) << minutes << " minutes";
}

// Resident memory of a process in KiB, from /proc/PID/status; 0 when unknown.
long vmRSS(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    // Looks for the label at the start of a line only. The 6 skips "VmRSS:", and atol passes over
    // the blanks and stops before the unit.
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;  // the sanitizers' own heap bookkeeping grows with every allocation
#else
constexpr bool sanitized = false;
#endif

TEST_F(Server, BruteForceKeepsTheLockoutAndTheOwnersSession) {
    startWithPassword();
    std::string cookie = "Cookie: " + signIn("127.3.0.1") + "\r\n";
    std::atomic<bool> attacking{true};
    std::thread drain([&] {
        while (attacking) r.waitFor("\x01", 200ms);
    });
    auto rssAt = [&] { return vmRSS(r.pid()); };
    long rss0 = rssAt();

    // Two waves of fresh addresses. Each address sends eight wrong passwords,
    // then more wrong ones and finally the right one, all locked out.
    constexpr int hosts = 150, wrong = 8, locked = 4;
    std::atomic<int> forbidden{0}, tooMany{0}, other{0}, fastWrong{0}, slowLocked{0};
    // The owner keeps using the panel with the session cookie throughout.
    std::atomic<int> ownerOK{0}, ownerBad{0};
    std::thread owner([&] {
        for (int i = 0; attacking && i < 2000; ++i) {
            auto rep = roundTripTLS(pp, httpRequest("GET", i % 2 ? "/api/status" : "/", cookie), "127.3.0.1");
            (rep.status == 200 ? ownerOK : ownerBad)++;
            std::this_thread::sleep_for(50ms);
        }
    });
    auto wave = [&](int first) {
        std::vector<std::thread> ts;
        for (int h = first; h < first + hosts; ++h)
            ts.emplace_back([&, h] {
                std::string from = "127.4." + std::to_string(h / 250) + "." + std::to_string(h % 250 + 1);
                for (int i = 0; i < wrong + locked; ++i) {
                    bool last = i == wrong + locked - 1;
                    auto t0 = clk::now();
                    auto rep = attempt(loginRequest(last ? std::string("password=") + password
                                                         : "password=guess" + std::to_string(i)),
                                       from.c_str());
                    auto took = clk::now() - t0;
                    if (rep.status == 403 && i < wrong) {
                        ++forbidden;
                        if (took < 1000ms) ++fastWrong;
                    } else if (rep.status == 429 && i >= wrong) {
                        ++tooMany;
                        if (took >= 1000ms) ++slowLocked;  // reported only: the machine may be busy
                    } else {
                        ++other;
                    }
                }
            });
        for (auto& t : ts) t.join();
    };
    wave(0);
    long rss1 = rssAt();
    wave(hosts);
    long rss2 = rssAt();
    attacking = false;
    owner.join();
    drain.join();

    EXPECT_EQ(forbidden, 2 * hosts * wrong);
    EXPECT_EQ(tooMany, 2 * hosts * locked);
    EXPECT_EQ(other, 0);
    EXPECT_EQ(fastWrong, 0) << "wrong passwords answered before their one-second wait";
    EXPECT_GT(ownerOK, 10);
    EXPECT_EQ(ownerBad, 0) << "the signed-in owner was turned away during the attack";
    std::printf("VmRSS KiB: before %ld, after wave 1 %ld, after wave 2 %ld; owner requests %d; "
                "locked-out replies after 1 s or more: %d\n", rss0, rss1, rss2, ownerOK.load(), slowLocked.load());
    ASSERT_GT(rss0, 0);
    if (!sanitized) {
        // The per-address bookkeeping is small: the second wave, as large as
        // the first, must not add more than a few MiB on top of it.
        EXPECT_LT(rss2 - rss0, 64 * 1024) << rss0 << " -> " << rss2;
        EXPECT_LT(rss2 - rss1, 16 * 1024) << rss1 << " -> " << rss2;
    }
    expectUp();
    auto still = roundTripTLS(pp, httpRequest("GET", "/api/status", cookie), "127.3.0.1");
    EXPECT_EQ(still.status, 200);
}

TEST_F(Server, AFullConnectionTableStillAdmitsTheOwner) {
    // Connections from 40 addresses, 32 each (the most one address may
    // hold), fill the panel's table of 1024 open connections; then the
    // owner comes back with the session cookie.
    constexpr int addresses = 40, perAddress = 32;
    // The test itself holds 40 * 32 = 1280 sockets, so it raises its soft descriptor limit to the
    // hard one. This comes before the start of the relay, because child processes inherit limits.
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
    // The needed limit is 1280 + 256 = 1536, the 256 being room for the other descriptors of this
    // process.
    if (rl.rlim_cur < addresses * perAddress + 256) GTEST_SKIP() << "descriptor limit " << rl.rlim_cur;
    startWithPassword();
    std::string cookie = "Cookie: " + signIn("127.3.0.1") + "\r\n";
    std::vector<int> idle;
    for (int a = 0; a < addresses; ++a) {
        std::string from = "127.5.0." + std::to_string(a + 1);
        for (int i = 0; i < perAddress; ++i) {
            int fd = tlsclient::dial(pp, from.c_str(), 2000ms);
            if (fd >= 0) idle.push_back(fd);
        }
    }
    // All 1280 dials must succeed although the table holds 1024: making room closes old
    // connections and does not refuse new ones. The 256 in excess correspond to the first eight
    // addresses.
    EXPECT_EQ(idle.size(), std::size_t(addresses * perAddress));
    auto closedNow = [](int fd) {
        // With a timeout of 0 this only looks. The idle clients send nothing, so a readable socket
        // is one that the relay has closed.
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    };
    ASSERT_FALSE(idle.empty());
    // The table is full once the relay closes the oldest connection to make
    // room (a slow build takes a while to take them all in; each stays
    // silent, and is dropped at the 5 s header limit at the latest).
    bool full = false;
    for (auto end = clk::now() + 4000ms; !full && clk::now() < end; std::this_thread::sleep_for(20ms))
        full = closedNow(idle.front());
    EXPECT_TRUE(full) << "the oldest connection was not closed to make room";
    // The table is full at this point, so the owner's connection too has to be given a place at
    // the cost of an idle one.
    auto page = roundTripTLS(pp, httpRequest("GET", "/api/status", cookie), "127.3.0.1", 3000ms);
    EXPECT_EQ(page.status, 200) << "the owner was shut out by connections that never signed in";
    // Those closed to make room were the oldest ones; the newest stay.
    EXPECT_FALSE(closedNow(idle.back()));
    for (int fd : idle) ::close(fd);
    expectUp();
}

TEST_F(Server, HostileClientsGetARefusalOrAreDropped) {
    startWithPassword();
    struct {
        const char* name;
        // A std::string because the binary form contains a zero byte; its length of 12, 9 for
        // "password=" and 3 for the bytes, is given so that the literal is not cut short. In the
        // chunked case hex 10000 is the 65536 bytes that follow, so the chunk itself is well
        // formed and the 400 is for chunking as such.
        std::string raw;
        int status;  // 0: the connection is just closed
    } cases[] = {
        {"declared huge body", "POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                               "Content-Length: 100000000\r\n\r\npassword=x", 413},
        {"chunked huge body", "POST /login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10000\r\n" +
                                  std::string(65536, 'a') + "\r\n0\r\n\r\n", 400},
        {"malformed form", loginRequest("password=%%%&&=&password"), 403},
        {"binary form", loginRequest(std::string("password=\0\xff\x01", 12)), 403},
        {"garbage request line", "GARBAGE\r\n\r\n", 400},
        {"huge header", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'b') + "\r\n\r\n", 431},
        {"bad target", "GET nope HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 400},
    };
    for (auto& c : cases) {
        auto rep = roundTripTLS(pp, c.raw);
        // Shows at most 300 characters of the reply to keep a failure readable.
        EXPECT_EQ(rep.status, c.status) << c.name << "\n" << rep.raw.substr(0, 300);
        if (c.status) expectSecure(rep, c.name);
    }
    expectUp();
}

// Transfer-Encoding, two lengths, a length that is not a plain number or a
// folded header line:
// 400, the connection ends, and nothing behind the request is answered.
TEST_F(Server, BadlyFramedRequestsEndTheirConnection) {
    startWithPassword();
    for (auto& [name, raw] : harness::badlyFramed("relay.example")) {
        auto rep = roundTripTLS(pp, raw, "127.0.0.1", 4000ms);
        EXPECT_EQ(rep.status, 400) << name << "\n" << rep.raw;
        expectSecure(rep, name);
        EXPECT_EQ(rep.headers["x-content-type-options"], "nosniff") << name;
        // Counts status lines: a second one would mean that the bytes behind the bad request had
        // been taken for another request and answered.
        EXPECT_EQ(harness::occurrences(rep.raw, "HTTP/1."), 1u) << name << "\n" << rep.raw;
    }
    expectUp();
}

TEST_F(Server, StalledClientsAreDroppedWithinTheHeaderLimit) {
    startWithPassword();
    struct {
        const char* name;
        std::string first;  // sent in the clear right after connecting
        bool tls;           // then a TLS handshake and a partial request
    } cases[] = {
        {"silent in the handshake", "", false},
        {"part of a ClientHello", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), false},
        {"plain HTTP", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", false},
        {"headers never end", "", true},
    };
    std::vector<std::thread> ts;
    std::vector<std::chrono::milliseconds> closedAfter(std::size(cases));
    std::vector<char> dialed(std::size(cases), 0);  // not vector<bool>: each thread writes its own element
    for (std::size_t i = 0; i < std::size(cases); ++i)
        ts.emplace_back([&, i] {
            auto& c = cases[i];
            auto t0 = clk::now();
            int fd = tlsclient::dial(pp, "127.0.0.1", 12000ms);
            if (fd < 0) return;
            dialed[i] = 1;
            SSL* ssl = nullptr;
            if (!c.first.empty()) sendAll(fd, c.first);
            if (c.tls) {
                ssl = SSL_new(tlsclient::context());
                SSL_set_fd(ssl, fd);
                if (SSL_connect(ssl) == 1) SSL_write(ssl, "GET / HTTP/1.1\r\nHost: x\r\n", 25);
            }
            // Wait for the server to close.
            char buf[4096];
            while (clk::now() - t0 < 12000ms) {
                int n = ssl ? SSL_read(ssl, buf, sizeof buf) : static_cast<int>(::recv(fd, buf, sizeof buf, 0));
                if (n <= 0) break;
            }
            closedAfter[i] = std::chrono::duration_cast<std::chrono::milliseconds>(clk::now() - t0);
            if (ssl) SSL_free(ssl);
            ::close(fd);
        });
    for (auto& t : ts) t.join();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_TRUE(dialed[i]) << cases[i].name << ": no connection to the panel";
        EXPECT_LT(closedAfter[i], 8000ms) << cases[i].name;  // 5 s limit, with room for a slow build
    }
    expectUp();
}

TEST_F(Server, MakesAPasswordFileWhenThereIsNone) {
    // Neither directory exists yet, so the relay has to make both of them as well as the file.
    pwFile = (dir / "new" / "sub" / "panel-password").string();
    ASSERT_TRUE(start()) << r.output();
    auto pw = readPassword();
    // Four groups of four with three hyphens, 19 characters. The alphabet leaves out i, l, o, 0
    // and 1, which are easily misread.
    EXPECT_TRUE(std::regex_match(pw, std::regex("([a-hjkmnp-z2-9]{4}-){3}[a-hjkmnp-z2-9]{4}"))) << pw;
    // Only the owner may read or write the file (0600) or enter the new directory (0700).
    EXPECT_EQ(fs::status(pwFile).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(dir / "new").permissions(), fs::perms::owner_all);
    auto rep = roundTripTLS(pp, loginRequest("password=" + pw));
    EXPECT_EQ(rep.status, 303);
}

TEST_F(Server, PanelPortTakenLeavesThePasswordAndTheRelay) {
    // Takes the panel's port before the relay can. Close-on-exec keeps a started relay from
    // inheriting this socket.
    int hold = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    // The address stays zero, which is INADDR_ANY, so the port is taken on every IPv4 address.
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(pp));
    ASSERT_EQ(::bind(hold, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(hold, 1), 0);
    // Launched directly, because start() waits for the line that announces a working panel and
    // would report failure here.
    ASSERT_TRUE(r.start({"--server", std::to_string(port), "--password-file=" + pwFile}));
    // The text in the parentheses is the reason for the failure, so the line is matched in two
    // parts around it.
    EXPECT_TRUE(r.waitFor("The panel couldn't start on port " + std::to_string(pp) + " (")) << r.output();
    EXPECT_TRUE(r.waitFor("). The relay still works\n")) << r.output();
    // 19 is the length of a generated password, so the file was made although the panel did not
    // come up.
    EXPECT_EQ(readPassword().size(), 19u);
    int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    sendAll(fd, "VNTREL1 LIST\n");
    EXPECT_EQ(readUntil(fd, 3000ms, "END\n"), "END\n");
    ::close(fd);
    ::close(hold);
}
}  // namespace

int main(int argc, char** argv) {
    // Entered before any test picks ports or adds loopback addresses, so those stay inside the
    // namespace. Without one the tests still run. SIGPIPE is ignored because many tests write to
    // connections that the relay may have closed; the write then returns an error and does not end
    // the process.
    if (!harness::enterNetns()) std::fprintf(stderr, "note: no network namespace; using the host's loopback\n");
    ::signal(SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
