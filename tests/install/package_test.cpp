// Installing and packaging the built tree: `cmake --install` into a staging
// directory, the systemd unit checked by systemd-analyze, and the Debian
// package built by cpack, read back with dpkg-deb.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "support/process.h"

namespace quib::test {
namespace {

// The tool name is passed to the shell as $0 and quoted inside the script, so it is looked up by
// command -v rather than spliced into the command text; exit status zero means it was found within
// the 20-second limit.
bool on_path(const std::string& tool) {
    return run_command({"/bin/sh", "-c", "command -v \"$0\" >/dev/null", tool}, 20s).exit_code == 0;
}

// Unit settings every install must carry (the binary line is checked apart).
const char* const kUnitLines[] = {
    "User=quib-proxy\n",
    "StateDirectory=quib-proxy\n",
    "Environment=TOVARIN_QUIB_PROXY_CA=/var/lib/quib-proxy/ca.pem\n",
    "EnvironmentFile=-/etc/default/quib-proxy\n",
    "Restart=on-failure\n",
    "KillSignal=SIGTERM\n",
    "LimitNOFILE=65536\n",
    "NoNewPrivileges=yes\n",
    "ProtectSystem=strict\n",
    "PrivateDevices=yes\n",
    "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX AF_NETLINK\n",
};

// Each needle ends in a newline, so a setting must end exactly where the expected value ends, not
// merely begin with it. ExecStart is built from the caller's binary path because the staged
// install and the package place the binary under different prefixes.
void expect_unit(const std::string& unit, const std::string& binary) {
    EXPECT_NE(unit.find("ExecStart=" + binary + "\n"), std::string::npos) << unit;
    for (const char* line : kUnitLines) {
        SCOPED_TRACE(line);
        EXPECT_NE(unit.find(line), std::string::npos);
    }
}

// Installs the build tree under a fresh temporary prefix, checks the laid-out files, then runs the
// installed binary twice. The systemd-analyze step comes last, so a missing tool skips only that
// step, after every earlier expectation has already been counted.
TEST(Install, StagedTreeHoldsTheBinaryTheUnitTheUserAndTheExampleSettings) {
    TempDir stage;
    CommandResult install = run_command({"cmake", "--install", QUIB_BUILD_DIR, "--prefix", stage.path()}, 120s);
    ASSERT_EQ(install.exit_code, 0) << install.out << install.err;

    std::string binary = stage.file("bin/quib-proxy");
    EXPECT_EQ(::access(binary.c_str(), X_OK), 0) << install.out;
    std::string unit_path = stage.file("lib/systemd/system/quib-proxy.service");
    expect_unit(read_file(unit_path), binary);
    EXPECT_NE(read_file(stage.file("lib/sysusers.d/quib-proxy.conf")).find("u quib-proxy "), std::string::npos);
    std::string example = read_file(stage.file("share/quib-proxy/quib-proxy.env.example"));
    EXPECT_NE(example.find("#TOVARIN_QUIB_PROXY_PORT="), std::string::npos);
    // Only comments and blank lines: copying the example changes nothing.
    for (size_t at = 0; at < example.size();) {
        // When no newline remains, find returns npos, substr takes the rest of the text, and at
        // jumps to the end so the loop stops after the last line.
        size_t end = example.find('\n', at);
        std::string line = example.substr(at, end - at);
        EXPECT_TRUE(line.empty() || line[0] == '#') << line;
        at = end == std::string::npos ? example.size() : end + 1;
    }

    // The installed binary runs: its client set-up names the state directory's bundle.
    CommandResult env = run_command({binary, "env"}, 20s, {{"TOVARIN_QUIB_PROXY_CA", "/var/lib/quib-proxy/ca.pem"}});
    // The CA variable is set to the state-directory path; the expected output names a bundle file
    // in that same directory, so the env command must derive the bundle's location from the CA
    // path it was given.
    EXPECT_EQ(env.exit_code, 0);
    EXPECT_NE(env.out.find("SSL_CERT_FILE='/var/lib/quib-proxy/quib_proxy_bundle.pem'"), std::string::npos);

    // The installed binary prices with the installed data set, not the source tree's.
    write_file(stage.file("ledger.jsonl"),
               R"({"ts":1796119200000,"provider":"openai","model":"gpt-4o","fresh_in":1000000,"measured":true})" "\n");
    // The report must name the staged data set, compared after canonical() resolves symlinks and
    // dot segments. The one ledger line holds a million fresh input tokens, so 2.5 dollars is the
    // total the staged prices must produce for that model.
    CommandResult report = run_command({binary, "usage", "--file", stage.file("ledger.jsonl"), "--json"}, 20s,
                                       {{"TOVARIN_QUIB_PRICES", ""}});
    ASSERT_EQ(report.exit_code, 0) << report.err;
    auto json = nlohmann::json::parse(report.out);
    EXPECT_EQ(json["prices_file"],
              std::filesystem::canonical(stage.file("share/quib-proxy/prices/data_slim.json")).string());
    EXPECT_EQ(json["total"]["cost_usd"], 2.5);
    EXPECT_NE(read_file(stage.file("share/quib-proxy/prices/LICENSE")).find("MIT License"), std::string::npos);

    // GTEST_SKIP here still leaves any failures recorded above in force; only the unit
    // verification is left out.
    if (!on_path("systemd-analyze")) GTEST_SKIP() << "systemd-analyze not installed: the unit was not verified";
    CommandResult verify = run_command({"systemd-analyze", "verify", unit_path}, 60s);
    EXPECT_EQ(verify.exit_code, 0) << verify.out << verify.err;
    // A zero exit status alone is not enough: any stderr line naming the unit's path counts as a
    // warning about it and fails the test.
    EXPECT_EQ(verify.err.find(unit_path), std::string::npos) << "warnings about the unit: " << verify.err;
}

// Unlike the install test, the tools are required: a missing one fails here through ASSERT instead
// of skipping.
TEST(DebianPackage, HoldsTheInstalledFilesAndDependsOnTheLinkedLibraries) {
    for (const char* tool : {"cpack", "dpkg-deb", "dpkg-shlibdeps"}) {
        ASSERT_TRUE(on_path(tool)) << tool << " missing: scripts/install-deps.sh installs it";
    }
    TempDir out;
    CommandResult pack = run_command(
        {"cpack", "-G", "DEB", "--config", std::string(QUIB_BUILD_DIR) + "/CPackConfig.cmake", "-B", out.path()}, 300s);
    ASSERT_EQ(pack.exit_code, 0) << pack.out << pack.err;
    std::string deb;
    // The output directory starts empty, so the .deb found there is the one cpack just built.
    for (const auto& entry : std::filesystem::directory_iterator(out.path())) {
        if (entry.path().extension() == ".deb") deb = entry.path();
    }
    ASSERT_FALSE(deb.empty()) << pack.out;

    std::string contents = run_command({"dpkg-deb", "--contents", deb}).out;
    // Paths are written as dpkg-deb lists them, with a leading "./" and the usr prefix; the
    // appended newline stops a path from matching a longer one that begins with it.
    for (const char* file : {"./usr/bin/quib-proxy", "./usr/lib/systemd/system/quib-proxy.service",
                             "./usr/lib/sysusers.d/quib-proxy.conf", "./usr/share/quib-proxy/quib-proxy.env.example",
                             "./usr/share/quib-proxy/prices/data_slim.json", "./usr/share/quib-proxy/prices/LICENSE"}) {
        SCOPED_TRACE(file);
        EXPECT_NE(contents.find(std::string(file) + "\n"), std::string::npos) << contents;
    }
    // The unit file is printed to stdout by piping the package's file-system tar into tar -xO,
    // with the .deb path passed as $0.
    CommandResult unit = run_command(
        {"/bin/sh", "-c", "dpkg-deb --fsys-tarfile \"$0\" | tar -xOf - ./usr/lib/systemd/system/quib-proxy.service", deb});
    expect_unit(unit.out, "/usr/bin/quib-proxy");

    // One dependency for each shared library the binary needs, versioned by dpkg-shlibdeps.
    std::string depends = run_command({"dpkg-deb", "--field", deb, "Depends"}).out;
    // "libc6 (>=" requires that libc carries a version constraint; for the other libraries, their
    // package name appearing anywhere in Depends is enough.
    for (const char* package :
         {"libc6 (>=", "libssl3", "libnghttp2-14", "libcurl4", "libstdc++6", "libzstd1", "zlib1g", "libsimdjson"}) {
        SCOPED_TRACE(package);
        EXPECT_NE(depends.find(package), std::string::npos) << depends;
    }
    std::string control = run_command({"dpkg-deb", "--info", deb}).out;
    EXPECT_NE(control.find("postinst"), std::string::npos) << control;

    // The maintainer scripts drive the service through the Debian systemd
    // helpers: an upgrade restarts a running service, a removal stops it
    // first and masks the unit, a purge forgets it.
    struct ScriptCase {
        const char* script;
        const char* call;
    };
    const ScriptCase kScriptCases[] = {
        {"postinst", "deb-systemd-helper update-state 'quib-proxy.service'"},
        {"postinst", "deb-systemd-invoke try-restart 'quib-proxy.service'"},
        {"prerm", "deb-systemd-invoke stop 'quib-proxy.service'"},
        {"postrm", "deb-systemd-helper mask 'quib-proxy.service'"},
        {"postrm", "deb-systemd-helper purge 'quib-proxy.service'"},
    };
    TempDir control_dir;
    // The control scripts are unpacked into their own temporary directory so each one can be
    // checked for its mode, its text and its shell syntax.
    ASSERT_EQ(run_command({"dpkg-deb", "--control", deb, control_dir.path()}).exit_code, 0);
    for (const ScriptCase& c : kScriptCases) {
        SCOPED_TRACE(std::string(c.script) + ": " + c.call);
        std::string path = control_dir.file(c.script);
        EXPECT_EQ(::access(path.c_str(), X_OK), 0);
        EXPECT_NE(read_file(path).find(c.call), std::string::npos);
        // Each script is valid shell.
        EXPECT_EQ(run_command({"/bin/sh", "-n", path}).exit_code, 0);
    }
}

}  // namespace
}  // namespace quib::test
