// A fixture that puts the fake element and screen sources (and a manual clock) in place of
// the system's for the length of a test.
#pragma once

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "accessibility/ax_bridge.h"
#include "accessibility/bridge.h"
#include "accessibility/fake_source.h"
#include "common/clock.h"
#include "common/json.h"

namespace havrel::ax {

class FakeBridgeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        forget_position_memo();
        set_sources({ elements, screen, &clock });
    }
    void TearDown() override
    {
        set_sources({});
        forget_position_memo();
    }

    // An application of pid with a window frame of the given box, registered with the source.
    FakeElementRef add_app(int32_t pid, std::optional<std::string> name = "App")
    {
        auto root = FakeElement::make(pid);
        root->set_text("AXRole", "application");
        if (name)
            root->set_text("AXTitle", *name);
        elements->add_application({ pid, name, std::nullopt }, root);
        return root;
    }

    std::shared_ptr<FakeElementSource> elements = std::make_shared<FakeElementSource>();
    std::shared_ptr<FakeScreenSource> screen = std::make_shared<FakeScreenSource>();
    ManualClock clock;
};

// Takes over a text result of the bridge: its content, or none for NULL.
inline std::optional<std::string> take(char* text)
{
    if (!text)
        return std::nullopt;
    std::string copy(text);
    ax_free_string(text);
    return copy;
}

inline Json parsed(const std::optional<std::string>& text)
{
    EXPECT_TRUE(text.has_value());
    if (!text)
        return nullptr;
    auto json = parse_json(*text);
    EXPECT_TRUE(json.ok()) << json.error() << " in " << *text;
    return json.ok() ? json.value() : Json(nullptr);
}

} // namespace havrel::ax
