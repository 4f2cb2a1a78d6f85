#include "startup/cli.hpp"

#include <CLI/CLI.hpp>

namespace quorvex::startup {

namespace {

constexpr int usage_error_status = 2;

}  // namespace

CliOutcome parse_cli(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    CLI::App app("Quorvex", "quorvex");
    app.set_version_flag("-V,--version", "quorvex 0.4.7");
    std::string parse;
    CLI::Option* parse_option = app.add_option("-p,--parse", parse, "parse hex string")->type_name("PARSE");
    // A second --parse would silently replace the first frame; reject it instead.
    parse_option->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    app.failure_message([](const CLI::App* failed, const CLI::Error& error) {
        return std::string(error.what()) + "\n" + CLI::Formatter().make_usage(failed, failed->get_name());
    });

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        const int status = app.exit(error, out, err);
        // Help and version end with CLI11's success code; every other code it
        // has is its own numbering, while a usage error ends with 2.
        return CliOutcome{std::nullopt, status == static_cast<int>(CLI::ExitCodes::Success) ? 0 : usage_error_status};
    }

    Cli cli;
    if (parse_option->count() > 0) cli.parse = parse;
    return CliOutcome{std::move(cli), 0};
}

}  // namespace quorvex::startup
