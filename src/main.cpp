#include <string_view>
#include <vector>

#include "core/client_env.h"
#include "core/startup.h"

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "env") {
        return quib::run_env_command(std::vector<std::string_view>(argv + 2, argv + argc));
    }
    return quib::run_proxy();
}
