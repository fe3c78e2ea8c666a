/*
 * Checks the whitelist from loading to use. It is read from the TOVARIN_QUIB_WHITELIST environment
 * variable as base64 JSON, and any failure there falls back to a default whitelist rather than an
 * error. The document is parsed from its object or array form. glob_match, host_pattern_matches
 * and completion_path_matches decide single matches. decide_metering walks the rules in order to
 * choose whether a host and target are metered and by which rule, and provider_override picks a
 * provider from the same rules.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "quib/base64.h"
#include "quib/whitelist.h"

namespace quib {
namespace {

// Rule and document builders (designated initialisers that leave members out
// trip -Wmissing-field-initializers).
struct RuleSpec {
    std::string_view host;
    // These defaults equal the ones a parsed rule gets for missing keys.
    std::string_view path_prefix = "/";
    std::string_view provider = "";
    std::string_view completion_path = "";
};

// Copies only the four spec fields, so inject_headers, tokenizer and estimate_unmeasured keep
// WhitelistRule's own defaults.
WhitelistRule make_rule(const RuleSpec& spec) {
    WhitelistRule rule;
    rule.host = spec.host;
    rule.path_prefix = spec.path_prefix;
    rule.provider = spec.provider;
    rule.completion_path = spec.completion_path;
    return rule;
}

// version stays at Whitelist's default, and only the action and the rules are set.
Whitelist make_whitelist(std::string_view default_action, const std::vector<RuleSpec>& specs) {
    Whitelist w;
    w.default_action = default_action;
    for (const auto& spec : specs) w.rules.push_back(make_rule(spec));
    return w;
}

// The fallback whitelist is version 1, default_action meter and no rules.
void expect_default(const Whitelist& w) {
    EXPECT_EQ(w.version, 1u);
    EXPECT_EQ(w.default_action, "meter");
    EXPECT_TRUE(w.rules.empty());
}

TEST(WhitelistLoad, EnvValuesThatFallBackToDefault) {
    struct Case {
        const char* name;
        std::optional<std::string> value;
    };
    const std::string valid_json = R"({"version":2,"default_action":"skip"})";
    const std::string encoded = base64_encode(R"({"version":7})");  // "eyJ2ZXJzaW9uIjo3fQ=="
    // Each value is blank or fails at some step: base64 decoding, which accepts neither plain
    // JSON, a missing padding nor an inner line break, then JSON parsing, then the required
    // version key. Every one of them ends at the default.
    const Case cases[] = {
        {"unset", std::nullopt},
        {"empty", ""},
        {"spaces", "   \t "},
        {"plain json, not base64", valid_json},
        {"padding missing", encoded.substr(0, encoded.size() - 2)},
        {"line break inside", encoded.substr(0, 8) + "\n" + encoded.substr(8)},
        {"url-safe alphabet", base64url_encode(valid_json)},
        {"not json", base64_encode("version: 2")},
        {"invalid document", base64_encode(R"({"default_action":"skip"})")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_default(whitelist_from_env_value(c.value));
    }
}

TEST(WhitelistLoad, EnvValueIsTrimmedAndDecoded) {
    // Whitespace around the value is trimmed before decoding, and a document without
    // default_action gets meter.
    auto w = whitelist_from_env_value("  \n" + base64_encode(R"({"version":2,"rules":[{"host":"h"}]})") + " \t");
    EXPECT_EQ(w.version, 2u);
    EXPECT_EQ(w.default_action, "meter");
    ASSERT_EQ(w.rules.size(), 1u);
    EXPECT_EQ(w.rules[0].host, "h");
}

TEST(WhitelistLoad, ReadsTheEnvironmentVariable) {
    // Overwrites any existing value. The variable is removed again below, so later loads see it
    // unset.
    ASSERT_EQ(setenv("TOVARIN_QUIB_WHITELIST", base64_encode(R"({"version":3,"default_action":"off"})").c_str(), 1), 0);
    auto w = load_whitelist();
    EXPECT_EQ(w.version, 3u);
    EXPECT_EQ(w.default_action, "off");
    // The summary gives the rule count and the action as stored.
    EXPECT_EQ(whitelist_summary(w), "whitelist: 0 rules, default_action=off");
    ASSERT_EQ(unsetenv("TOVARIN_QUIB_WHITELIST"), 0);
    expect_default(load_whitelist());
    EXPECT_EQ(whitelist_summary(load_whitelist()), "whitelist: 0 rules, default_action=meter");
}

TEST(WhitelistParse, DocumentTable) {
    // Rows with valid false set nothing else. Valid rows fall back to version 0, meter and no
    // rules for the fields they leave out.
    struct Case {
        const char* name;
        std::string_view json;
        bool valid;
        uint32_t version = 0;
        std::string_view default_action = "meter";
        size_t rules = 0;
    };
    // Version must be an integer from 0 to 4294967295, so 1.0, -1 and anything larger fail.
    // default_action must be a string and is kept as written, even empty or upper case. A
    // duplicate key fails anywhere, known or not. Unknown keys are otherwise ignored, even ones
    // holding numbers too large for any integer type. Only one value, with whitespace around it,
    // is allowed.
    const Case cases[] = {
        {"only version", R"({"version":2})", true, 2},
        {"all keys", R"({"version":1,"default_action":"skip","rules":[{"host":"a"},{"host":"b"}]})", true, 1, "skip", 2},
        {"surrounding whitespace", " \n{\"version\":1}\t ", true, 1},
        {"unknown keys ignored", R"({"version":1,"x":[1,{"y":null}],"rules":[{"host":"a","z":1}]})", true, 1, "meter", 1},
        {"huge integer under an unknown key", R"({"version":1,"x":123456789012345678901234567890})", true, 1},
        {"version at u32 maximum", R"({"version":4294967295})", true, 4294967295u},
        {"version zero", R"({"version":0})", true, 0},
        {"empty default_action", R"({"version":1,"default_action":""})", true, 1, ""},
        {"array form", R"([5,"METER",[["h.test","/v1",true,"claude",true,"/c","openai"]]])", true, 5, "METER", 1},
        {"array form, defaults left out", R"([5])", true, 5},
        {"mixed forms", R"({"version":1,"rules":[["a"],{"host":"b"}]})", true, 1, "meter", 2},

        {"missing version", R"({"default_action":"meter","rules":[]})", false},
        {"empty array", "[]", false},
        {"version negative", R"({"version":-1})", false},
        {"version fractional", R"({"version":1.5})", false},
        {"version 1.0", R"({"version":1.0})", false},
        {"version above u32", R"({"version":4294967296})", false},
        {"version above i64", R"({"version":18446744073709551615})", false},
        {"version above u64", R"({"version":99999999999999999999})", false},
        {"version string", R"({"version":"1"})", false},
        {"version null", R"({"version":null})", false},
        {"duplicate version", R"({"version":1,"version":1})", false},
        {"duplicate unknown key", R"({"version":1,"x":1,"x":2})", false},
        {"default_action null", R"({"version":1,"default_action":null})", false},
        {"default_action number", R"({"version":1,"default_action":1})", false},
        {"rules object", R"({"version":1,"rules":{"host":"a"}})", false},
        {"rules null", R"({"version":1,"rules":null})", false},
        {"rule without host", R"({"version":1,"rules":[{"path_prefix":"/"}]})", false},
        {"rule not object or array", R"({"version":1,"rules":["a"]})", false},
        {"duplicate rule key", R"({"version":1,"rules":[{"host":"a","host":"a"}]})", false},
        {"inject_headers string", R"({"version":1,"rules":[{"host":"a","inject_headers":"true"}]})", false},
        {"estimate_unmeasured number", R"({"version":1,"rules":[{"host":"a","estimate_unmeasured":1}]})", false},
        {"provider null", R"({"version":1,"rules":[{"host":"a","provider":null}]})", false},
        {"array rule too long", R"({"version":1,"rules":[["a","/",false,"approx",false,"","",1]]})", false},
        {"array document too long", R"([1,"meter",[],0])", false},
        {"array rule wrong order", R"({"version":1,"rules":[["a",false]]})", false},
        {"trailing data", R"({"version":1} x)", false},
        {"two values", R"({"version":1} {"version":2})", false},
        {"trailing comma", R"({"version":1,})", false},
        {"not an object", "1", false},
        {"invalid utf-8", "{\"version\":1,\"x\":\"\xff\"}", false},
        {"empty", "", false},
    };
    // The array form is [version, default_action, rules], with trailing items optional and at most
    // three. Rules may mix object and array forms, and an array rule holds at most seven typed
    // fields in a fixed order.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto w = parse_whitelist_json(c.json);
        ASSERT_EQ(w.has_value(), c.valid);
        if (!c.valid) continue;
        EXPECT_EQ(w->version, c.version);
        EXPECT_EQ(w->default_action, c.default_action);
        EXPECT_EQ(w->rules.size(), c.rules);
    }
}

TEST(WhitelistParse, RuleDefaultsAndAllFields) {
    // Keys may come in any order. A rule with only host gets path prefix /, tokenizer approx, both
    // flags false, and an empty completion path and provider.
    auto w = parse_whitelist_json(R"({"version":1,"rules":[
        {"host":"only.host"},
        {"provider":"gemini","completion_path":"/c","estimate_unmeasured":true,"tokenizer":"cl100k",
         "inject_headers":true,"path_prefix":"/v1","host":"full.host"}]})");
    ASSERT_TRUE(w.has_value());
    ASSERT_EQ(w->rules.size(), 2u);
    const WhitelistRule& bare = w->rules[0];
    EXPECT_EQ(bare.host, "only.host");
    EXPECT_EQ(bare.path_prefix, "/");
    EXPECT_FALSE(bare.inject_headers);
    EXPECT_EQ(bare.tokenizer, "approx");
    EXPECT_FALSE(bare.estimate_unmeasured);
    EXPECT_EQ(bare.completion_path, "");
    EXPECT_EQ(bare.provider, "");
    const WhitelistRule& full = w->rules[1];
    EXPECT_EQ(full.host, "full.host");
    EXPECT_EQ(full.path_prefix, "/v1");
    EXPECT_TRUE(full.inject_headers);
    EXPECT_EQ(full.tokenizer, "cl100k");
    EXPECT_TRUE(full.estimate_unmeasured);
    EXPECT_EQ(full.completion_path, "/c");
    EXPECT_EQ(full.provider, "gemini");
}

TEST(WhitelistParse, ArrayRuleFillsFieldsInDeclaredOrder) {
    // Array rule fields are host, path_prefix, inject_headers, tokenizer, estimate_unmeasured,
    // completion_path and provider, in that order. The provider " OpenAI" is stored untrimmed, and
    // the short rule ["g","/q"] takes defaults for the rest.
    auto w = parse_whitelist_json(R"([1,"meter",[["h","/p",true,"claude",true,"/c,/d"," OpenAI"],["g","/q"]]])");
    ASSERT_TRUE(w.has_value());
    ASSERT_EQ(w->rules.size(), 2u);
    const WhitelistRule& r = w->rules[0];
    EXPECT_EQ(r.host, "h");
    EXPECT_EQ(r.path_prefix, "/p");
    EXPECT_TRUE(r.inject_headers);
    EXPECT_EQ(r.tokenizer, "claude");
    EXPECT_TRUE(r.estimate_unmeasured);
    EXPECT_EQ(r.completion_path, "/c,/d");
    EXPECT_EQ(r.provider, " OpenAI");
    EXPECT_EQ(w->rules[1].path_prefix, "/q");
    EXPECT_EQ(w->rules[1].tokenizer, "approx");
}

TEST(WhitelistMatch, GlobTable) {
    struct Case {
        std::string_view pattern, text;
        bool match;
    };
    // The pattern must cover the whole text, case-sensitively. Only a leading or trailing star is
    // a wildcard, matching any run including an empty one. A star anywhere else is literal, so a*b
    // matches only a*b and *** means any text containing a star. An empty pattern matches only
    // empty text.
    const Case cases[] = {
        {"", "", true},        {"", "a", false},
        {"*", "", true},       {"*", "anything", true},
        {"**", "", true},      {"**", "x", true},
        {"*.test", "a.test", true}, {"*.test", ".test", true}, {"*.test", "a.testx", false},
        {"/chat*", "/chat", true},  {"/chat*", "/chat/x", true}, {"/chat*", "/cha", false},
        {"*mid*", "xmidy", true},   {"*mid*", "mid", true},     {"*mid*", "mi", false},
        {"a*b", "a*b", true},       {"a*b", "axb", false},      {"a*b", "ab", false},
        {"***", "a*b", true},       {"***", "ab", false},
        {"abc", "abc", true},       {"abc", "ABC", false},      {"abc", "abcd", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " vs " + std::string(c.text));
        EXPECT_EQ(glob_match(c.pattern, c.text), c.match);
    }
}

TEST(WhitelistMatch, HostPatternTable) {
    struct Case {
        std::string_view pattern, host;
        bool match;
    };
    // Same matching as glob_match, but both sides are compared without regard to case. The dot in
    // *.example.test is literal, so the bare example.test does not match.
    const Case cases[] = {
        {"API.Example.TEST", "api.example.test", true},
        {"api.example.test", "API.EXAMPLE.TEST", true},
        {"api.example.test", "api.example.tes", false},
        {"*.Example.test", "a.EXAMPLE.test", true},
        {"*.example.test", "example.test", false},
        {"API.*", "api.anything", true},
        {"*EXAMPLE*", "www.example.org", true},
        {"a*b", "a*b", true},
        {"a*b", "A*B", true},
        {"a*b", "axb", false},
        {"", "", true},
        {"", "a", false},
        {"*", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " vs " + std::string(c.host));
        EXPECT_EQ(host_pattern_matches(c.pattern, c.host), c.match);
    }
}

TEST(WhitelistMatch, CompletionPathTable) {
    const WhitelistRule rule = make_rule({.host = "h", .completion_path = " /api/*/complete , /chat* ,, "});
    const WhitelistRule ends_with = make_rule({.host = "h", .completion_path = "*/complete"});
    const WhitelistRule empty = make_rule({.host = "h"});
    const WhitelistRule star = make_rule({.host = "h", .completion_path = "*"});
    struct Case {
        const char* name;
        const WhitelistRule& rule;
        std::optional<std::string_view> method, path;
        bool match;
    };
    // Only a method of exactly POST can match. The query is cut off before matching, so
    // /v1/complete?x=/complete is tested as /v1/complete and /v1/x?/complete as /v1/x. An absent
    // path matches only a * entry, and an empty list matches nothing.
    const Case cases[] = {
        {"prefix entry with query", rule, "POST", "/chat/x?y=1", true},
        {"GET never matches", rule, "GET", "/chat/x?y=1", false},
        {"lower-case post", rule, "post", "/chat/x", false},
        {"no method", rule, std::nullopt, "/chat/x", false},
        {"middle star is literal", rule, "POST", "/api/v1/complete", false},
        {"middle star literal match", rule, "POST", "/api/*/complete", true},
        {"query not considered", ends_with, "POST", "/v1/complete?x=/complete", true},
        {"query cut before matching", ends_with, "POST", "/v1/x?/complete", false},
        {"case-sensitive", rule, "POST", "/Chat", false},
        {"empty completion path", empty, "POST", "/chat", false},
        {"star matches anything", star, "POST", "/", true},
        {"star matches absent path", star, "POST", std::nullopt, true},
        {"absent path", rule, "POST", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(completion_path_matches(c.rule, c.method, c.path), c.match);
    }
}

TEST(WhitelistDecide, DefaultActionWithoutRules) {
    struct Case {
        std::string_view action;
        bool whitelisted;
    };
    // Without rules, default_action is compared to meter ignoring case but not spaces. Any other
    // value, including empty, means not whitelisted, and no rule is given.
    const Case cases[] = {{"meter", true}, {"METER", true}, {"Meter", true}, {" meter", false},
                          {"skip", false}, {"", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.action));
        Whitelist w = make_whitelist(c.action, {});
        auto d = decide_metering(w, "api.anthropic.com", "/v1/messages");
        EXPECT_EQ(d.whitelisted, c.whitelisted);
        EXPECT_EQ(d.rule, nullptr);
    }
}

TEST(WhitelistDecide, FirstMatchingRuleWins) {
    Whitelist w = make_whitelist("skip", {
                                             {.host = "api.example.test", .path_prefix = "/api/messages"},
                                             {.host = "*.example.test", .path_prefix = ""},
                                             {.host = "root.test"},
                                         });
    struct Case {
        std::string_view host, path;
        bool whitelisted;
        int rule;  // index, -1 for none
    };
    // The first rule wins whose host pattern matches without regard to case and whose path prefix
    // starts the target, with case. The target is compared with its query still on. An empty
    // prefix matches any target, and x lacks the / prefix, which leaves the skip default.
    const Case cases[] = {
        {"api.example.test", "/api/messages?beta=true", true, 0},
        {"API.example.test", "/api/messages", true, 0},
        {"api.example.test", "/API/messages", true, 1},  // falls through to the star rule
        {"other.example.test", "", true, 1},
        {"root.test", "", true, 2},  // empty target reads as "/"
        {"root.test", "x", false, -1},
        {"nowhere.test", "/", false, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.host) + std::string(c.path));
        auto d = decide_metering(w, c.host, c.path);
        EXPECT_EQ(d.whitelisted, c.whitelisted);
        // The decision points into w.rules itself, so the chosen rule is checked by address.
        EXPECT_EQ(d.rule, c.rule < 0 ? nullptr : &w.rules[static_cast<size_t>(c.rule)]);
    }
}

TEST(WhitelistDecide, PathPrefixIsCaseSensitive) {
    Whitelist w = make_whitelist("skip", {{.host = "h.test", .path_prefix = "/api/messages"}});
    EXPECT_TRUE(decide_metering(w, "h.test", "/api/messages?beta=true").whitelisted);
    EXPECT_FALSE(decide_metering(w, "h.test", "/API/messages").whitelisted);
}

TEST(WhitelistOverride, ProviderTable) {
    struct Case {
        const char* name;
        std::vector<RuleSpec> rules;
        std::string_view host;
        std::optional<Provider> provider;
    };
    // provider_override takes the first rule whose host matches and whose provider is not empty,
    // and trims and lower-cases the name before lookup. An unknown name ends the search with no
    // provider instead of trying later rules, and the path prefix plays no part.
    const Case cases[] = {
        {"empty provider passed over",
         {{.host = "*.corp.test"}, {.host = "llm.corp.test", .provider = "OpenAI "}},
         "llm.corp.test",
         Provider::OpenAi},
        {"unknown provider stops the search",
         {{.host = "*.corp.test", .provider = "azure"}, {.host = "llm.corp.test", .provider = "OpenAI "}},
         "llm.corp.test",
         std::nullopt},
        {"trim and lower-case", {{.host = "a.test", .provider = "\t ANTHROPIC\n"}}, "A.TEST", Provider::Anthropic},
        {"gemini", {{.host = "g.*", .provider = "gemini"}}, "g.test", Provider::Gemini},
        {"path prefix plays no part", {{.host = "a.test", .path_prefix = "/x", .provider = "openai"}}, "a.test",
         Provider::OpenAi},
        {"host does not match", {{.host = "a.test", .provider = "openai"}}, "b.test", std::nullopt},
        {"no rules", {}, "api.openai.com", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Whitelist w = make_whitelist("meter", c.rules);
        EXPECT_EQ(provider_override(w, c.host), c.provider);
    }
}

TEST(WhitelistOverride, ProviderDoesNotAffectDecision) {
    // decide_metering ignores the provider field, so even an unknown name leaves the host
    // whitelisted by its rule.
    Whitelist w = make_whitelist("skip", {{.host = "a.test", .provider = "nonsense"}});
    auto d = decide_metering(w, "a.test", "/");
    EXPECT_TRUE(d.whitelisted);
    EXPECT_EQ(d.rule, &w.rules[0]);
}

}  // namespace
}  // namespace quib
