/*
 * Loads a JSON price list of providers, their models and their prices, and prices a usage record
 * against it. parse_price_table checks the whole file up front and fails with a message naming the
 * provider and model. The result holds its own strings and compiled regexes, so it does not depend
 * on the parser. A lookup maps the ledger provider key to a data-set id and tries that provider's
 * models in file order by match rule, then its fallback providers. The price in force is the last
 * entry whose constraint holds at the timestamp. Tiered per-million prices are picked by the total
 * prompt tokens.
 */
#include "quib/prices.h"

#include <array>
#include <chrono>
#include <cmath>
#include <utility>

#include <simdjson.h>

namespace quib {
namespace {

using simdjson::dom::array;
using simdjson::dom::element;
using simdjson::dom::object;

// Ledger provider keys and the data set's provider ids, where they differ.
constexpr std::array<std::pair<std::string_view, std::string_view>, 1> kProviderIds = {{{"gemini", "google"}}};

// Gives nullopt for a non-object or a missing key.
std::optional<element> field(element value, std::string_view key) {
    object obj;
    if (value.get_object().get(obj)) return std::nullopt;
    element found;
    if (obj.at_key(key).get(found)) return std::nullopt;
    return found;
}

std::optional<std::string_view> text(element value) {
    std::string_view out;
    if (value.get_string().get(out)) return std::nullopt;
    return out;
}

// Negative, infinite and NaN values are refused, so every stored price is a finite non-negative
// number.
std::optional<double> number(element value) {
    double out = 0;
    if (value.get_double().get(out) || !std::isfinite(out) || out < 0) return std::nullopt;
    return out;
}

// "HH:MM", "HH:MM:SS" or "HH:MM:SS.fff", then "Z", nothing or "+HH:MM"/"-HH:MM":
// whole seconds after midnight UTC.
std::optional<uint32_t> time_of_day_s(std::string_view value) {
    // The minutes are checked before value[2] is read, and two_digits(3) succeeding means at least
    // five characters exist.
    auto two_digits = [&](size_t at) -> std::optional<int> {
        if (value.size() < at + 2 || value[at] < '0' || value[at] > '9' || value[at + 1] < '0' || value[at + 1] > '9')
            return std::nullopt;
        return (value[at] - '0') * 10 + (value[at + 1] - '0');
    };
    auto hours = two_digits(0), minutes = two_digits(3);
    if (!hours || !minutes || value[2] != ':' || *hours > 23 || *minutes > 59) return std::nullopt;
    int seconds = *hours * 3600 + *minutes * 60;
    size_t at = 5;
    if (value.size() > at && value[at] == ':') {
        auto secs = two_digits(at + 1);
        if (!secs || *secs > 59) return std::nullopt;
        seconds += *secs;
        at += 3;
        if (value.size() > at && value[at] == '.') {
            ++at;
            while (value.size() > at && value[at] >= '0' && value[at] <= '9') ++at;
        }
    }
    std::string_view zone = value.substr(at);
    // The zone must be exactly six characters or "Z". A '+' offset is subtracted, so "23:30-02:00"
    // gives 84600 + 7200 = 91800, which wraps to 5400 (01:30 UTC). Offset hours are not
    // range-checked.
    if (!zone.empty() && zone != "Z") {
        if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return std::nullopt;
        auto oh = two_digits(at + 1), om = two_digits(at + 4);
        if (!oh || !om) return std::nullopt;
        int offset = *oh * 3600 + *om * 60;
        seconds -= zone[0] == '+' ? offset : -offset;
    }
    constexpr int kDay = 86400;
    // Normalises negative totals: "00:30+01:00" gives 1800 - 3600 = -1800, which becomes 84600.
    return static_cast<uint32_t>(((seconds % kDay) + kDay) % kDay);
}

// "YYYY-MM-DD": midnight UTC in ms since the epoch.
std::optional<uint64_t> date_ms(std::string_view value) {
    if (value.size() != 10 || value[4] != '-' || value[7] != '-') return std::nullopt;
    unsigned parts[3] = {0, 0, 0};
    size_t starts[3] = {0, 5, 8}, lengths[3] = {4, 2, 2};
    for (size_t p = 0; p < 3; ++p) {
        for (char c : value.substr(starts[p], lengths[p])) {
            if (c < '0' || c > '9') return std::nullopt;
            parts[p] = parts[p] * 10 + static_cast<unsigned>(c - '0');
        }
    }
    using namespace std::chrono;
    year_month_day ymd{year(static_cast<int>(parts[0])), month(parts[1]), day(parts[2])};
    // ok() refuses impossible dates such as 2023-02-30, and the year check keeps the result
    // non-negative: "1970-01-02" gives 86400000.
    if (!ymd.ok() || parts[0] < 1970) return std::nullopt;
    return static_cast<uint64_t>(duration_cast<milliseconds>(sys_days(ymd).time_since_epoch()).count());
}

Result<ModelMatch> parse_match(element value, size_t depth) {
    // The depth bound stops deeply nested "or"/"and" rules from recursing without limit.
    if (depth > kMaxPriceMatchDepth) return fail("match rules nested too deep");
    object obj;
    if (value.get_object().get(obj) || obj.size() != 1) return fail("a match rule is an object with one key");
    auto [key, inner] = *obj.begin();
    ModelMatch match;
    constexpr std::array<std::pair<std::string_view, ModelMatch::Kind>, 5> kTextKinds = {{
        {"equals", ModelMatch::Kind::Equals},
        {"starts_with", ModelMatch::Kind::StartsWith},
        {"ends_with", ModelMatch::Kind::EndsWith},
        {"contains", ModelMatch::Kind::Contains},
        {"regex", ModelMatch::Kind::Regex},
    }};
    for (const auto& [word, kind] : kTextKinds) {
        if (key != word) continue;
        auto s = text(inner);
        if (!s) return fail("match rule \"" + std::string(key) + "\" takes a string");
        match.kind = kind;
        match.text = std::string(*s);
        if (kind == ModelMatch::Kind::Regex) {
            try {
                // Compiled once at load and shared by copies, so matching never recompiles. A bad
                // pattern fails the whole table.
                match.regex = std::make_shared<const std::regex>(match.text, std::regex::ECMAScript);
            } catch (const std::regex_error& e) {
                return fail("bad regex \"" + match.text + "\": " + e.what());
            }
        }
        return match;
    }
    if (key != "or" && key != "and") return fail("unknown match rule \"" + std::string(key) + "\"");
    // An empty clause list is accepted. In matches(), "or" with no clauses never matches, and
    // "and" with no clauses matches every model.
    match.kind = key == "or" ? ModelMatch::Kind::Or : ModelMatch::Kind::And;
    array list;
    if (inner.get_array().get(list)) return fail("match rule \"" + std::string(key) + "\" takes a list");
    for (element clause : list) {
        auto parsed = parse_match(clause, depth + 1);
        if (!parsed) return parsed;
        match.clauses.push_back(std::move(*parsed));
    }
    return match;
}

Result<TieredPrice> parse_tiered(element value) {
    // A bare number is a flat price. Otherwise "base" and a "tiers" array are both required, and
    // the array may be empty.
    if (auto flat = number(value)) return TieredPrice{.base = *flat, .tiers = {}};
    auto base = field(value, "base");
    auto tiers = field(value, "tiers");
    std::optional<double> base_price = base ? number(*base) : std::nullopt;
    array list;
    if (!base_price || !tiers || tiers->get_array().get(list)) {
        return fail("a price is a non-negative number or {\"base\", \"tiers\"}");
    }
    TieredPrice price{.base = *base_price, .tiers = {}};
    for (element tier : list) {
        auto start = field(tier, "start");
        auto tier_price = field(tier, "price");
        uint64_t start_value = 0;
        std::optional<double> p = tier_price ? number(*tier_price) : std::nullopt;
        if (!start || start->get_uint64().get(start_value) || !p) return fail("a tier has an integer start and a price");
        // Starts must strictly ascend, so a repeated start is refused as well.
        if (!price.tiers.empty() && start_value <= price.tiers.back().start) return fail("tiers must ascend by start");
        price.tiers.push_back({start_value, *p});
    }
    return price;
}

Result<ModelPrice> parse_model_price(element value) {
    object obj;
    if (value.get_object().get(obj)) return fail("prices must be an object");
    ModelPrice out;
    const std::array<std::pair<std::string_view, std::optional<TieredPrice>*>, 4> kinds = {{
        {"input_mtok", &out.input},
        {"cache_read_mtok", &out.cache_read},
        {"cache_write_mtok", &out.cache_write},
        {"output_mtok", &out.output},
    }};
    // Unknown keys are skipped. A kind given twice keeps its last value, and an absent kind stays
    // empty.
    for (auto [key, price] : obj) {
        // Other kinds (audio, images, requests) are not metered here.
        for (const auto& [word, slot] : kinds) {
            if (key != word) continue;
            auto parsed = parse_tiered(price);
            if (!parsed) return fail(std::string(key) + ": " + parsed.error().text);
            *slot = std::move(*parsed);
        }
    }
    return out;
}

Result<PriceConstraint> parse_constraint(element value) {
    // When "start_date" is present, any time window in the same constraint is ignored. A time
    // window needs both ends.
    if (auto start = field(value, "start_date")) {
        auto s = text(*start);
        auto ms = s ? date_ms(*s) : std::nullopt;
        if (!ms) return fail("start_date is a date YYYY-MM-DD");
        return PriceConstraint{.kind = PriceConstraint::Kind::FromDate, .from_ms = *ms};
    }
    auto start = field(value, "start_time");
    auto end = field(value, "end_time");
    auto start_text = start ? text(*start) : std::nullopt;
    auto end_text = end ? text(*end) : std::nullopt;
    auto start_s = start_text ? time_of_day_s(*start_text) : std::nullopt;
    auto end_s = end_text ? time_of_day_s(*end_text) : std::nullopt;
    if (!start_s || !end_s) return fail("a constraint has a start_date or a start_time and an end_time");
    return PriceConstraint{.kind = PriceConstraint::Kind::TimeOfDay, .day_start_s = *start_s, .day_end_s = *end_s};
}

Result<PricedModel> parse_model(element value) {
    auto id = field(value, "id");
    auto id_text = id ? text(*id) : std::nullopt;
    if (!id_text) return fail("a model without an id");
    PricedModel model{.id = std::string(*id_text), .match = {}, .prices = {}};
    auto refuse = [&](const Error& what) { return fail("model " + model.id + ": " + what.text); };
    auto match = field(value, "match");
    if (!match) return refuse("no match rule");
    auto parsed_match = parse_match(*match, 0);
    if (!parsed_match) return refuse(parsed_match.error());
    model.match = std::move(*parsed_match);
    auto prices = field(value, "prices");
    if (!prices) return refuse("no prices");
    array list;
    // An object instead of a list becomes one entry with a default-constructed constraint.
    if (prices->get_array().get(list)) {
        auto flat = parse_model_price(*prices);
        if (!flat) return refuse(flat.error());
        model.prices.push_back({PriceConstraint{}, std::move(*flat)});
        return model;
    }
    for (element entry : list) {
        ConditionalPrice conditional;
        // An entry without a constraint keeps the default-constructed one.
        if (auto constraint = field(entry, "constraint")) {
            auto parsed = parse_constraint(*constraint);
            if (!parsed) return refuse(parsed.error());
            conditional.constraint = *parsed;
        }
        auto entry_prices = field(entry, "prices");
        if (!entry_prices) return refuse("a dated price without prices");
        auto parsed = parse_model_price(*entry_prices);
        if (!parsed) return refuse(parsed.error());
        conditional.prices = std::move(*parsed);
        model.prices.push_back(std::move(conditional));
    }
    // The non-empty list lets price_in_force fall back on front().
    if (model.prices.empty()) return refuse("an empty price list");
    return model;
}

Result<PriceProvider> parse_provider(element value) {
    auto id = field(value, "id");
    auto id_text = id ? text(*id) : std::nullopt;
    if (!id_text) return fail("a provider without an id");
    PriceProvider provider{.id = std::string(*id_text), .models = {}, .fallbacks = {}};
    auto models = field(value, "models");
    array list;
    if (!models || models->get_array().get(list)) return fail("provider " + provider.id + ": no model list");
    for (element entry : list) {
        auto model = parse_model(entry);
        if (!model) return fail("provider " + provider.id + ": " + model.error().text);
        provider.models.push_back(std::move(*model));
    }
    // Fallback ids are not checked against the table here; find_priced_model skips those it cannot
    // find.
    if (auto fallbacks = field(value, "fallback_model_providers")) {
        array names;
        if (fallbacks->get_array().get(names)) return fail("provider " + provider.id + ": fallbacks are a list");
        for (element name : names) {
            auto s = text(name);
            if (!s) return fail("provider " + provider.id + ": a fallback is a provider id");
            provider.fallbacks.emplace_back(*s);
        }
    }
    return provider;
}

bool matches(const ModelMatch& match, std::string_view model) {
    switch (match.kind) {
        case ModelMatch::Kind::Equals: return model == match.text;
        case ModelMatch::Kind::StartsWith: return model.starts_with(match.text);
        case ModelMatch::Kind::EndsWith: return model.ends_with(match.text);
        case ModelMatch::Kind::Contains: return model.find(match.text) != std::string_view::npos;
        // regex_search matches anywhere in the name unless the pattern is anchored.
        case ModelMatch::Kind::Regex: return std::regex_search(model.begin(), model.end(), *match.regex);
        case ModelMatch::Kind::Or:
            for (const ModelMatch& clause : match.clauses) {
                if (matches(clause, model)) return true;
            }
            return false;
        case ModelMatch::Kind::And:
            for (const ModelMatch& clause : match.clauses) {
                if (!matches(clause, model)) return false;
            }
            return true;
    }
    return false;
}

const PriceProvider* find_provider(const PriceTable& table, std::string_view id) {
    for (const PriceProvider& provider : table.providers) {
        if (provider.id == id) return &provider;
    }
    return nullptr;
}

// The first matching model in file order wins, so more specific rules must come before broader
// ones.
const PricedModel* find_in(const PriceProvider& provider, std::string_view model) {
    for (const PricedModel& candidate : provider.models) {
        if (matches(candidate.match, model)) return &candidate;
    }
    return nullptr;
}

bool holds(const PriceConstraint& constraint, uint64_t ts_ms) {
    switch (constraint.kind) {
        case PriceConstraint::Kind::Always: return true;
        case PriceConstraint::Kind::FromDate: return ts_ms >= constraint.from_ms;
        // The window is half-open [start, end). When start > end it wraps midnight: 22:00–06:00
        // (79200, 21600) holds at second 3600. When start == end it never holds.
        case PriceConstraint::Kind::TimeOfDay: {
            auto second = static_cast<uint32_t>((ts_ms / 1000) % 86400);
            if (constraint.day_start_s <= constraint.day_end_s) {
                return second >= constraint.day_start_s && second < constraint.day_end_s;
            }
            return second >= constraint.day_start_s || second < constraint.day_end_s;
        }
    }
    return false;
}

const ModelPrice& price_in_force(const PricedModel& model, uint64_t ts_ms) {
    // Scans backward so that later entries override earlier ones. For [{prices A}, {start_date D,
    // prices B}], B applies from D on. If nothing holds, the first entry is used.
    for (size_t i = model.prices.size(); i-- > 0;) {
        if (holds(model.prices[i].constraint, ts_ms)) return model.prices[i].prices;
    }
    return model.prices.front().prices;
}

// The price per million tokens for a prompt of `input_tokens`: the last tier
// the prompt passes the start of, else the base.
double tier_price(const TieredPrice& price, uint64_t input_tokens) {
    double out = price.base;
    for (const TieredPrice::Tier& tier : price.tiers) {
        if (input_tokens > tier.start) out = tier.price;
    }
    return out;
}

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

Result<PriceTable> parse_price_table(std::string_view bytes) {
    // The size is checked before parsing, and any failing provider fails the whole table.
    if (bytes.size() > kMaxPriceFileBytes) return fail("larger than " + std::to_string(kMaxPriceFileBytes) + " bytes");
    simdjson::dom::parser parser;
    element root;
    if (auto error = parser.parse(bytes.data(), bytes.size(), true).get(root)) {
        return fail(std::string("not JSON: ") + simdjson::error_message(error));
    }
    array list;
    if (root.get_array().get(list)) return fail("not a list of providers");
    PriceTable table;
    for (element entry : list) {
        auto provider = parse_provider(entry);
        if (!provider) return fail(provider.error());
        table.providers.push_back(std::move(*provider));
    }
    // The table lives as long as the process: no room kept for growth.
    for (PriceProvider& provider : table.providers) {
        for (auto& model : provider.models) model.prices.shrink_to_fit();
        provider.models.shrink_to_fit();
    }
    table.providers.shrink_to_fit();
    return table;
}

// Keys without a mapping pass through unchanged.
std::string_view price_provider_id(std::string_view provider_key) {
    for (const auto& [key, id] : kProviderIds) {
        if (key == provider_key) return id;
    }
    return provider_key;
}

const PricedModel* find_priced_model(const PriceTable& table, std::string_view provider_key, std::string_view model) {
    const PriceProvider* provider = find_provider(table, price_provider_id(provider_key));
    // An empty or overlong model name is refused before any matching. The provider's own models
    // are tried first.
    if (!provider || model.empty() || model.size() > kMaxPricedModelBytes) return nullptr;
    if (const PricedModel* found = find_in(*provider, model)) return found;
    for (const std::string& fallback : provider->fallbacks) {
        const PriceProvider* other = find_provider(table, fallback);
        if (!other) continue;
        // Only one level of fallback is followed: a fallback's own fallbacks are not searched.
        if (const PricedModel* found = find_in(*other, model)) return found;
    }
    return nullptr;
}

std::optional<double> price_usage(const PriceTable& table, const PricedUsage& usage) {
    const PricedModel* model = find_priced_model(table, usage.provider, usage.model);
    if (!model) return std::nullopt;
    const ModelPrice& price = price_in_force(*model, usage.ts_ms);
    // Fresh, cache-read and cache-write tokens together pick the tier for all four kinds, output
    // included. Saturation keeps the sum from wrapping.
    uint64_t input_tokens = saturating_add(saturating_add(usage.fresh_in, usage.cache_read), usage.cache_write);
    double micro_dollars = 0;  // tokens times dollars per million tokens
    auto add = [&](uint64_t tokens, const std::optional<TieredPrice>& kind_price,
                   const std::optional<TieredPrice>& fallback) {
        // A kind with zero tokens needs no price. Cache reads and writes fall back to the input
        // price, but fresh input and output have no fallback. Any priced-less nonzero kind makes
        // the whole result nullopt.
        if (tokens == 0) return true;
        const std::optional<TieredPrice>& used = kind_price ? kind_price : fallback;
        if (!used) return false;
        micro_dollars += static_cast<double>(tokens) * tier_price(*used, input_tokens);
        return true;
    };
    if (!add(usage.fresh_in, price.input, std::nullopt) || !add(usage.cache_read, price.cache_read, price.input) ||
        !add(usage.cache_write, price.cache_write, price.input) || !add(usage.tokens_out, price.output, std::nullopt)) {
        return std::nullopt;
    }
    // For example, 1000 fresh tokens at 3.0 and 500 output tokens at 15.0 give 3000 + 7500 =
    // 10500, which is 0.0105 dollars.
    return micro_dollars / 1e6;
}

}  // namespace quib
