// Traffic dumps: which hosts are dumped, the names and contents of the dump
// files, their modes, and what a failed write leaves behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

#include "exchange/dump.h"
#include "exchange/dump_config.h"
#include "support/process.h"

namespace quib {
namespace {

using test::read_file;
using test::TempDir;

// Keeps the permission bits together with setuid, setgid and sticky. A failed stat adds a test
// failure and yields 0 from the zeroed struct.
mode_t mode_of(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// A missing or empty setting gives the default list, which includes claude.ai. Entries are trimmed
// and lowercased. A host matches an entry exactly or as a subdomain after a dot, never by a bare
// suffix ("badexample.com"). A setting of only separators matches nothing.
TEST(DumpHosts, ConfiguredListAndMatching) {
    struct Case {
        const char* name;
        std::optional<std::string_view> setting;
        std::string_view host;
        bool dumped;
    };
    const Case cases[] = {
        {"default host", std::nullopt, "claude.ai", true},
        {"empty setting means the default", "", "api.claude.ai", true},
        {"mixed-case entry, exact host", " Example.COM ", "example.com", true},
        {"mixed-case entry, subdomain", "Example.COM", "api.example.com", true},
        {"mixed-case host", "example.com", "API.Example.Com", true},
        {"look-alike suffix", "Example.COM", "badexample.com", false},
        {"second entry of a list", "a.test, ,b.test", "x.b.test", true},
        {"only separators and blanks", " , ", "claude.ai", false},
        {"entry longer than host", "api.example.com", "example.com", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(matches_dump_host(parse_dump_hosts(c.setting), c.host), c.dumped);
    }
    // Blank and trailing entries are dropped and "B.Test" is lowercased.
    EXPECT_EQ(parse_dump_hosts("a.test, ,B.Test,"), (std::vector<std::string>{"a.test", "b.test"}));
}

// The name is the millisecond timestamp, an underscore, the sequence number zero-padded to four
// digits, an underscore, then "c" and the connection. 10000 shows that wider numbers are kept
// whole rather than cut.
TEST(DumpFiles, BaseNamesPadTheCounterToFourDigits) {
    struct Case {
        uint64_t seq;
        const char* name;
    };
    const Case cases[] = {
        {0, "1700000000000_0000_c7"},
        {42, "1700000000000_0042_c7"},
        {9999, "1700000000000_9999_c7"},
        {10000, "1700000000000_10000_c7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seq);
        EXPECT_EQ(dump_base_name(1700000000000, c.seq, 7), c.name);
    }
}

TEST(DumpFiles, JsonLineEscapesIntoValidJson) {
    struct Case {
        std::string_view text;
        std::string_view escaped;
    };
    const Case cases[] = {
        {"/v1/messages?a=1", "/v1/messages?a=1"},
        {"quote\" back\\slash", "quote\\\" back\\\\slash"},
        {"tab\tcr\rlf\n", "tab\\tcr\\rlf\\n"},
        {std::string_view("nul\0bell\x07" "esc\x1b", 13), "nul\\u0000bell\\u0007esc\\u001b"},
        {"\x1f\x7f", "\\u001f\x7f"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.escaped);
        EXPECT_EQ(dump_json_escape(c.text), c.escaped);
        // Every escaped form is read back by a JSON reader as the original.
        auto parsed = nlohmann::json::parse("\"" + dump_json_escape(c.text) + "\"");
        EXPECT_EQ(parsed.get<std::string>(), std::string(c.text));
    }
}

TEST(DumpFiles, JsonLineWithoutMethodAndPathOrWithAKey) {
    // Connection 3, no method, no path, request "abc" and response "hello". The missing fields
    // print as empty strings, the byte counts are 3 and 5, and ts is the second argument, 17.
    DumpedExchange exchange{3, "claude.ai", std::nullopt, std::nullopt, "abc", "hello"};
    EXPECT_EQ(dump_json_line(exchange, 17),
              R"({"ts":17,"conn":3,"host":"claude.ai","method":"","path":"","req_bytes":3,"resp_bytes":5})"
              "\n");
    // An API key in the query stays out of the dump.
    exchange.path = "/v1beta/models/m:generateContent?key=AIzaSecret&alt=sse";
    EXPECT_NE(dump_json_line(exchange, 17).find(R"("path":"/v1beta/models/m:generateContent?key=REDACTED&alt=sse")"),
              std::string::npos);
}

// Each byte that does not belong to a valid UTF-8 sequence becomes U+FFFD (EF BF BD). The overlong
// pair gives two, the encoded surrogate three, and a lone continuation byte one, with the
// following quote still escaped.
TEST(DumpFiles, BytesThatAreNotUtf8KeepTheLineValidJson) {
    struct Case {
        std::string_view text;
        std::string_view escaped;
    };
    const Case cases[] = {
        {"\xff", "\xef\xbf\xbd"},
        {"/a\xc3", "/a\xef\xbf\xbd"},             // cut sequence at the end
        {"\xc0\xaf/", "\xef\xbf\xbd\xef\xbf\xbd/"},  // overlong form
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
        {"\x80\"", "\xef\xbf\xbd\\\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
        EXPECT_EQ(dump_json_escape(c.text), c.escaped);
    }
    // Invalid bytes in host, method and path all have to be replaced, or the parse below throws.
    DumpedExchange exchange{3, "h\xfe.test", "G\xe9T", "/p\xff?x=\xc3", "", ""};
    auto line = nlohmann::json::parse(dump_json_line(exchange, 17));  // throws on invalid UTF-8
    EXPECT_EQ(line["host"], "h\xef\xbf\xbd.test");
}

// base() gives the full path stem of one exchange's dump files. config_ dumps only claude.ai into
// dir_, and counter_ supplies sequence numbers to every write.
class DumpWriter : public testing::Test {
protected:
    std::string base(uint64_t seq, uint64_t conn) const {
        return dir_.path() + "/" + dump_base_name(kTs, seq, conn);
    }

    static constexpr uint64_t kTs = 1700000000123;
    TempDir dir_;
    // Declared after dir_, so dir_ is constructed first and its path is ready when this
    // initialiser runs.
    DumpConfig config_{dir_.path(), {"claude.ai"}};
    std::atomic<uint64_t> counter_{0};
};

// Both exchanges share the timestamp. The first takes sequence 0 and the second sequence 1, so
// their files do not collide. The byte counts are 7 for {"q":1} and 10 for "data: hi\n\n".
TEST_F(DumpWriter, WritesThreePrivateFilesPerExchangeWithTheirOwnNumbers) {
    DumpedExchange first{5, "claude.ai", "POST", "/api/x", "{\"q\":1}", "data: hi\n\n"};
    DumpedExchange second{6, "claude.ai", "GET", "/api/y", "", "{}"};
    ASSERT_TRUE(write_exchange_dump_to(config_, counter_, first, kTs));
    ASSERT_TRUE(write_exchange_dump_to(config_, counter_, second, kTs));

    EXPECT_EQ(read_file(base(0, 5) + ".req"), "{\"q\":1}");
    EXPECT_EQ(read_file(base(0, 5) + ".resp"), "data: hi\n\n");
    auto line = nlohmann::json::parse(read_file(base(0, 5) + ".json"));
    EXPECT_EQ(line["path"], "/api/x");
    EXPECT_EQ(line["req_bytes"], 7);
    EXPECT_EQ(line["resp_bytes"], 10);
    // Same millisecond, different connection: its own sequence number.
    EXPECT_EQ(read_file(base(1, 6) + ".resp"), "{}");
    for (const char* extension : {".req", ".resp", ".json"}) {
        SCOPED_TRACE(extension);
        // Owner read and write only, for each of the three files.
        EXPECT_EQ(mode_of(base(0, 5) + extension), 0600u);
    }
}

TEST_F(DumpWriter, FailedRequestFileStopsTheRest) {
    // A directory where the request file should go makes its write fail.
    std::filesystem::create_directory(base(0, 5) + ".req");
    DumpedExchange exchange{5, "claude.ai", "POST", "/api/x", "body", "resp"};
    auto written = write_exchange_dump_to(config_, counter_, exchange, kTs);
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().text.starts_with("dump write failed for " + base(0, 5) + ": ")) << written.error();
    EXPECT_FALSE(std::filesystem::exists(base(0, 5) + ".resp"));
    EXPECT_FALSE(std::filesystem::exists(base(0, 5) + ".json"));
}

// Appends to one stream name concatenate in call order into stream_<name>.sse with mode 0600. When
// the directory is missing, the error names the full file path.
TEST_F(DumpWriter, StreamDumpIsAppendedAndPrivate) {
    ASSERT_TRUE(append_stream_dump_to(config_, "c1_s3", "event: a\n"));
    ASSERT_TRUE(append_stream_dump_to(config_, "c1_s3", "data: {}\n\n"));
    std::string path = dir_.file("stream_c1_s3.sse");
    EXPECT_EQ(read_file(path), "event: a\ndata: {}\n\n");
    EXPECT_EQ(mode_of(path), 0600u);

    DumpConfig gone{dir_.file("missing"), {}};
    auto failed = append_stream_dump_to(gone, "c1_s3", "x");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().text.starts_with("dump append failed for " + dir_.file("missing") + "/stream_c1_s3.sse: "));
}

TEST_F(DumpWriter, StreamDumpNamesCarryTheRun) {
    // The third config field, a run name, goes between "stream_" and the stream name.
    DumpConfig run_config{dir_.path(), {"claude.ai"}, "r1700000000000"};
    ASSERT_TRUE(append_stream_dump_to(run_config, "c1_s3", "data: {}\n\n"));
    EXPECT_EQ(read_file(dir_.file("stream_r1700000000000_c1_s3.sse")), "data: {}\n\n");
}

// Whatever another local user put at a dump's path is refused and left as it
// was: nothing is written through a link, nothing waits on a FIFO.
TEST_F(DumpWriter, RefusesLinksFifosAndDirectoriesAtTheDumpPath) {
    // Each case plants at both an exchange's .req path and a stream file. The error must contain
    // the reason text; the directory case's empty reason accepts any error.
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> plant;
        const char* reason;
    };
    std::string target = dir_.file("victim");
    test::write_file(target, "precious");
    const Case cases[] = {
        {"planted symlink", [&](const std::string& p) { ASSERT_EQ(::symlink(target.c_str(), p.c_str()), 0); },
         "it is a symbolic link"},
        {"FIFO without a reader", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         "it is a FIFO without a reader"},
        {"directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }, ""},
    };
    // A new connection per case gives new base names. counter_ is read just before each write, so
    // the planted path is the one that write picks.
    uint64_t conn = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++conn;
        std::string req = base(counter_.load(), conn) + ".req";
        c.plant(req);
        DumpedExchange exchange{conn, "claude.ai", "POST", "/api/x", "body", "resp"};
        auto written = write_exchange_dump_to(config_, counter_, exchange, kTs);
        ASSERT_FALSE(written);
        EXPECT_NE(written.error().text.find(c.reason), std::string::npos) << written.error();

        std::string name = "c" + std::to_string(conn) + "_s1";
        c.plant(dir_.file("stream_" + name + ".sse"));
        auto appended = append_stream_dump_to(config_, name, "data: x\n\n");
        ASSERT_FALSE(appended);
        EXPECT_NE(appended.error().text.find(c.reason), std::string::npos) << appended.error();
    }
    // The symlink's target still holds its contents, so nothing was written through the link.
    EXPECT_EQ(read_file(target), "precious");
}

// The process-wide configuration is set once per process, as at start-up.
TEST(LoadDumpConfig, CreatesMissingDirectoriesPrivateAndLeavesExistingOnes) {
    TempDir root;
    std::string existing = root.file("existing");
    // The explicit chmod sets 0755 whatever the umask allowed mkdir, so the later check can show
    // the mode is left alone.
    ASSERT_EQ(::mkdir(existing.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(existing.c_str(), 0755), 0);
    // Two levels below the existing directory are missing and must be created.
    std::string dir = existing + "/dumps/today";
    ::setenv("TOVARIN_QUIB_DUMP_DIR", dir.c_str(), 1);
    ::setenv("TOVARIN_QUIB_DUMP_HOSTS", "Example.COM", 1);
    // Reads both variables into the process-wide configuration; it runs once in this process.
    load_dump_config();

    ASSERT_TRUE(dump_config().has_value());
    EXPECT_EQ(dump_config()->dir, dir);
    // The existing directory keeps 0755, while both created levels get 0700.
    EXPECT_EQ(mode_of(existing), 0755u);
    EXPECT_EQ(mode_of(existing + "/dumps"), 0700u);
    EXPECT_EQ(mode_of(dir), 0700u);
    // The hosts setting replaces the default list, so claude.ai is no longer dumped.
    EXPECT_TRUE(is_dump_host("api.example.com"));
    EXPECT_FALSE(is_dump_host("claude.ai"));
}

}  // namespace
}  // namespace quib
