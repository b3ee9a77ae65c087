// Every shared real template, rendered with every conversation of the table, must give exactly what
// Python's Jinja2 gives; where Jinja2 raises, the engine must raise too.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "conversations.h"
#include "jinja/template.h"
#include "oracle.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

const fs::path kTemplates = ZELKO_SHARED_TEMPLATES;

// A missing directory gives an empty list, which makes the test skip rather than fail. Directory
// iteration has no fixed order, so the sort keeps case order and reports the same from run to run.
std::vector<fs::path> template_files() {
    std::vector<fs::path> files;
    if (!fs::exists(kTemplates)) return files;
    for (const auto& entry : fs::directory_iterator(kTemplates))
        if (entry.path().extension() == ".jinja") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Builds one flat list of cases, templates outside and conversations inside, and sends it to
// Python in a single run. The second pair of loops must walk in the same order, since a result is
// matched to its case by position alone.
TEST(RealTemplates, RenderLikeJinja2) {
    const std::vector<fs::path> files = template_files();
    if (files.empty()) GTEST_SKIP() << kTemplates << " has no templates";
    const std::vector<jinjatest::Conversation> chats = jinjatest::conversations();
    json cases = json::array();
    for (const fs::path& f : files) {
        for (const auto& c : chats) {
            json context = c.context;
            context["bos_token"] = "<s>";
            context["eos_token"] = "</s>";
            cases.push_back({{"template_file", f.string()}, {"context", context}});
        }
    }
    jinjatest::fix_engine_clock();
    const auto expected = jinjatest::run_oracle(cases);
    // An empty list from a failed oracle run stops the test here, before expected[index] could
    // read past its end.
    ASSERT_EQ(expected.size(), cases.size());

    std::size_t identical = 0, both_raise = 0, index = 0;
    for (const fs::path& f : files) {
        std::optional<zelko::jinja::Template> t;
        try {
            t = zelko::jinja::Template::parse(read(f));
        } catch (const zelko::jinja::TemplateError& e) {
            ADD_FAILURE() << f.filename() << " does not parse: " << e.what();
        }
        for (const auto& c : chats) {
            const auto& want = expected[index];
            // The index moves on before the parse check, so a template that does not parse still
            // uses up its results. With 10 conversations, the second template starts at index 10
            // whatever happened to the first.
            const json& context = cases[index++]["context"];
            if (!t) continue;
            SCOPED_TRACE(f.filename().string() + " x " + c.name);
            try {
                const zelko::jinja::Rendered got = t->render(context);
                if (!want.ok) {
                    ADD_FAILURE() << "Jinja2 raised " << want.error << " (" << want.message << "), the engine gave:\n"
                                  << got.text;
                } else if (got.text == want.text) {
                    ++identical;
                } else {
                    EXPECT_EQ(got.text, want.text);
                }
            } catch (const zelko::jinja::TemplateError& e) {
                if (want.ok) {
                    ADD_FAILURE() << "the engine failed: " << e.what() << "\nJinja2 gave:\n" << want.text;
                } else {
                    ++both_raise;
                    // Kind and message are compared only for raise_exception. For other Python
                    // exceptions it is enough that the engine throws a TemplateError.
                    if (want.error == "raised") {
                        EXPECT_EQ(e.kind(), zelko::jinja::TemplateError::Kind::raised) << e.what();
                        EXPECT_EQ(e.message(), want.message);
                    }
                }
            }
        }
    }
    std::cout << "[ figures  ] " << identical << " renders identical to Jinja2, " << both_raise
              << " raise in both, of " << cases.size() << " (" << files.size() << " templates x " << chats.size()
              << " conversations)\n";
    // Renders of a template that did not parse are in neither count, so they fail this check too.
    EXPECT_EQ(identical + both_raise, cases.size());
}

} // namespace
