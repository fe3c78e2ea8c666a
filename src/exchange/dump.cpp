#include "exchange/dump.h"

namespace quib {

bool is_dump_host(std::string_view) { return false; }

void write_exchange_dump(uint64_t, std::string_view, std::optional<std::string_view>, std::optional<std::string_view>,
                         std::string_view, std::string_view) {}

}  // namespace quib
