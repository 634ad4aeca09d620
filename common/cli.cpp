#include "common/cli.hpp"

#include <exception>

namespace pelmora {

int cli_parse(CLI::App& app, int argc, char** argv) {
    try {
        app.parse(argc, argv);
        return -1;
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return app.exit(e);  // --help
        app.failure_message(CLI::FailureMessage::help);
        app.exit(e, std::cout, std::cerr);
        return 2;
    }
}

int guarded(const std::function<int()>& body) {
    try {
        return body();
    } catch (const std::exception& e) {
        std::cout.flush();
        std::cerr << e.what() << std::endl;
        return 1;
    }
}

void say(const std::string& line) { std::cout << line << std::endl; }

}  // namespace pelmora
