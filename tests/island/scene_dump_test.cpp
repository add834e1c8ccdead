// Scene-dump goldens of every view: the built tree with its boxes, action ids, paints and texts,
// and the frame's regions, with a fixed clock and a text source that measures by characters.
#include <gtest/gtest.h>

#include "island/island_scene.h"
#include "island_views.h"
#include "scene_dump.h"

namespace havrel {
namespace {

class SceneDump : public ::testing::TestWithParam<testing::IslandViewCase> { };

TEST_P(SceneDump, MatchesItsGolden)
{
    const testing::IslandViewCase& view = GetParam();
    testing::StubTextSource text;
    Scene scene(text, 2);
    ::testing::internal::CaptureStderr(); // the waveform's first-seen lines
    const SceneFrame frame = build_island_scene(scene, testing::view_inputs(view));
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(testing::matches_text_golden(testing::dump_scene(scene, frame, text), "island/" + view.name));
}

INSTANTIATE_TEST_SUITE_P(Views, SceneDump, ::testing::ValuesIn(testing::island_view_cases()),
    [](const ::testing::TestParamInfo<testing::IslandViewCase>& info) { return info.param.name; });

} // namespace
} // namespace havrel
