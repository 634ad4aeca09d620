#include "common/cli.hpp"

#include <cmath>
#include <exception>

namespace pelmora {

namespace {

// Real-number options take finite values only: "nan" or "inf" would pass every range check
// later on (each comparison with NaN is false) and reach code that indexes by them.
void _finite_numbers(const CLI::App& app) {
    for (const CLI::Option* o : app.get_options()) {
        if (o->get_type_name() != "FLOAT") continue;
        for (const std::string& v : o->results()) {
            double x = 0;
            if (CLI::detail::lexical_cast(v, x) && !std::isfinite(x))
                throw CLI::ValidationError(o->get_name(), "有限の数で書く: " + v);
        }
    }
}

}  // namespace

int cli_parse(CLI::App& app, int argc, char** argv) {
    try {
        app.parse(argc, argv);
        _finite_numbers(app);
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

void say(const std::string& line) {
    std::cout << line << std::endl;
}

}  // namespace pelmora
