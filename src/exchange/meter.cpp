/*
 * Turns a finished exchange's usage into MeteredTokens. meter_exchange first picks the model, then
 * takes the provider's reported counts. Failing that, it asks estimate_into for an estimate when
 * the rule wants one on a completion path; otherwise it leaves input and output at 0.
 * estimate_into turns character counts into tokens with the rule's tokenizer and lets the chat
 * cache split the prompt. fresh is derived last, on every path, from tokens_in and the two cache
 * counts.
 */
#include "exchange/meter.h"

#include <limits>
#include <string>

#include "exchange/conversation.h"
#include "exchange/log_format.h"
#include "quib/estimate.h"
#include "quib/log.h"

namespace quib {
namespace {

// Clamps instead of wrapping: max-1 plus 5 gives the uint64 maximum.
uint64_t saturating_add(uint64_t a, uint64_t b) {
    return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
}

// Clamps at 0: 3 minus 5 gives 0, not a wrapped huge value.
uint64_t saturating_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

void estimate_into(MeteredTokens& tokens, const UsageResult& usage, const WhitelistRule& rule,
                   std::optional<std::string_view> path, std::string_view request_body, uint64_t response_chars,
                   uint64_t now_ms, ChatCache& cache) {
    std::optional<std::string_view> model;
    if (tokens.model) model = *tokens.model;
    // Every count uses the same tokenizer and the model meter_exchange already chose, so
    // tokens.model must be set before this runs.
    auto estimate = [&](uint64_t chars) { return estimate_tokens(chars, rule.tokenizer, model); };

    // The scanner's streamed-text count, when present, wins over the raw response byte count.
    uint64_t output_chars = usage.streamed_text_chars.value_or(response_chars);
    tokens.tokens_out = estimate(output_chars);

    std::string_view body = request_body;
    std::optional<std::string_view> chat_id = path ? chat_id_from_path(*path) : std::nullopt;

    // With a split, tokens_in is the sum of the three estimated parts. Without one, the whole
    // request body is counted as prompt and no cache counts are estimated.
    if (std::optional<PromptSplit> split = cache.split_prompt(body, chat_id, output_chars, now_ms)) {
        tokens.cache_read_tokens = estimate(split->cache_read);
        tokens.cache_write_tokens = estimate(split->cache_write);
        tokens.tokens_in = saturating_add(saturating_add(estimate(split->fresh), tokens.cache_read_tokens),
                                          tokens.cache_write_tokens);
    } else {
        tokens.tokens_in = estimate(body.size());
    }
}

}  // namespace

MeteredTokens meter_exchange(const UsageResult& usage, const WhitelistDecision& decision,
                             std::optional<std::string_view> request_model, std::optional<std::string_view> method,
                             std::optional<std::string_view> path, std::string_view request_body,
                             uint64_t response_chars, uint64_t conn_id, std::string_view host, uint64_t now_ms,
                             ChatCache& cache) {
    MeteredTokens tokens;
    tokens.measured = usage.measured();
    if (usage.model) {
        tokens.model = usage.model;
    } else if (request_model) {
        tokens.model = std::string(*request_model);
    }

    // Reported usage is taken as is; any count the provider left out reads as 0.
    if (tokens.measured) {
        tokens.tokens_in = usage.tokens_in.value_or(0);
        tokens.tokens_out = usage.tokens_out.value_or(0);
        tokens.cache_read_tokens = usage.cache_read_tokens.value_or(0);
        tokens.cache_write_tokens = usage.cache_write_tokens.value_or(0);
    } else if (decision.rule != nullptr && decision.rule->estimate_unmeasured &&
               completion_path_matches(*decision.rule, method, path)) {
        estimate_into(tokens, usage, *decision.rule, path, request_body, response_chars, now_ms, cache);
    } else {
        // Neither measured nor estimated: input and output stay 0, but any cache counts the usage
        // did report are kept.
        tokens.cache_read_tokens = usage.cache_read_tokens.value_or(0);
        tokens.cache_write_tokens = usage.cache_write_tokens.value_or(0);
        if (decision.whitelisted && tokens.model) {
            debug_log([&] {
                std::string line = conn_prefix(conn_id) + "conn " + std::to_string(conn_id) + " unmeasured model=" +
                                   *tokens.model;
                line.append(" host=").append(host);
                line.append(" method=").append(method.value_or(""));
                line.append(" path=").append(redact_path(path.value_or("")));
                line.append(" left at 0 tokens (no estimate_unmeasured/completion_path rule match)");
                return line;
            });
        }
    }

    // Example: tokens_in 100 with cache read 30 and cache write 80 gives fresh 0 rather than a
    // wrapped value.
    tokens.fresh = saturating_sub(saturating_sub(tokens.tokens_in, tokens.cache_read_tokens), tokens.cache_write_tokens);
    return tokens;
}

}  // namespace quib
