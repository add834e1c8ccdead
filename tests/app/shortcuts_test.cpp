// The shortcut file, the shortcut table and the hot-key registry over a fake facility:
// registration, refusals, the slot map, reloads and the forwarding of presses.
#include <gtest/gtest.h>

#include "app/hotkeys.h"
#include "app/shell_fakes.h"
#include "app/shortcuts.h"
#include "app/tick_harness.h"
#include "platform/event_loop.h"
#include "support/temp_home.h"

namespace havrel {
namespace {

using havrel::testing::FakeHotkeyManager;
using havrel::testing::TempHome;

// Short names for the modifier bits as the shortcut table and the registry use them; in the file
// cases below, the file's 256, 512, 2048 and 4096 read as command, shift, option and control.
constexpr std::uint32_t cmd = modifier_command;
constexpr std::uint32_t shift = modifier_shift;
constexpr std::uint32_t option = modifier_option;
constexpr std::uint32_t control = modifier_control;
// A bit outside the four named modifiers. Registration drops it before grabbing, and a table
// binding that carries it never matches a press in the island window.
constexpr std::uint32_t caps_lock = 0x400;
// Physical keys as the facility sees them (Linux input event codes).
constexpr std::uint16_t evdev_j = 36;
constexpr std::uint16_t evdev_k = 37;
constexpr std::uint16_t evdev_l = 38;
constexpr std::uint16_t evdev_r = 19;
constexpr std::uint16_t evdev_space = 57;

// The default bindings of slots 0, 1 and 2, in the table's key numbering, which is not the
// facility's. The registry grabs 38 as evdev_j, 40 as evdev_k and 37 as evdev_l, as the
// default-registration test checks.
const KeyCombo default_j { 38, cmd | shift };
const KeyCombo default_k { 40, cmd | shift };
const KeyCombo default_l { 37, cmd | shift };

// Reads every slot from 0 up to shortcut_slot_count into one map, defaults included, so a whole
// table compares against a case with a single EXPECT_EQ.
ShortcutMap all_of(const ShortcutTable& table)
{
    ShortcutMap map;
    for (std::uint8_t slot = 0; slot < shortcut_slot_count; ++slot)
        map[slot] = table.shortcut_for(slot);
    return map;
}

// Each case writes the file, or none, into a fresh home, loads it and compares all three slots. An
// unknown name with a well-formed binding is skipped, and extra members of a binding are ignored.
// Any of these throws the whole file away and leaves every slot at its default: a member that is
// not a binding, a number missing, negative, fractional or beyond 32 bits, a root that is not one
// object, trailing text, or an empty file.
TEST(ShortcutFile, ReadingsAndTheirSlots)
{
    // 4352 reads as command-control: 256 for command plus 4096 for control, the values the legacy
    // and pretty cases show for each bit alone.
    const KeyCombo cmd_ctrl_r { 15, cmd | control };
    struct Case {
        const char* name;
        std::optional<const char*> file;
        ShortcutMap slots; // all three, after defaults
    };
    const ShortcutMap defaults { { 0, default_j }, { 1, default_k }, { 2, default_l } };
    // Names map to slots as follows: focusLast to 0, focusPrevious or openSessions to 1, openPlan
    // or openBrowsers to 2. A slot the file does not name keeps its default.
    const Case cases[] = {
        { "no file", std::nullopt, defaults },
        { "only openPlan, command-control-R", R"({"openPlan": {"keyCode": 15, "modifiers": 4352}})",
            { { 0, default_j }, { 1, default_k }, { 2, cmd_ctrl_r } } },
        { "the legacy names bind slots 1 and 2",
            R"({"openSessions": {"keyCode": 1, "modifiers": 256}, "openBrowsers": {"keyCode": 2, "modifiers": 512}})",
            { { 0, default_j }, { 1, { 1, cmd } }, { 2, { 2, shift } } } },
        { "pretty, sorted, as the settings application writes it",
            "{\n  \"focusLast\": {\n    \"keyCode\": 0,\n    \"modifiers\": 2048\n  },\n  \"focusPrevious\": {\n    "
            "\"keyCode\": 11,\n    \"modifiers\": 4096\n  },\n  \"openPlan\": {\n    \"keyCode\": 122,\n    "
            "\"modifiers\": 0\n  }\n}\n",
            { { 0, { 0, option } }, { 1, { 11, control } }, { 2, { 122, 0 } } } },
        { "other members of a binding are ignored", R"({"focusLast": {"keyCode": 3, "modifiers": 256, "label": "F"}})",
            { { 0, { 3, cmd } }, { 1, default_k }, { 2, default_l } } },
        { "a name of no slot with a valid binding is ignored",
            R"({"openBrowserz": {"keyCode": 3, "modifiers": 256}, "focusLast": {"keyCode": 4, "modifiers": 256}})",
            { { 0, { 4, cmd } }, { 1, default_k }, { 2, default_l } } },
        { "focusLast without modifiers: all defaults", R"({"focusLast": {"keyCode": 3}, "openPlan": {"keyCode": 15,
            "modifiers": 4352}})",
            defaults },
        { "another name bound to a number: all defaults",
            R"({"openPlan": {"keyCode": 15, "modifiers": 4352}, "volume": 3})", defaults },
        { "a key code beyond 32 bits: all defaults", R"({"focusLast": {"keyCode": 4294967296, "modifiers": 0}})",
            defaults },
        { "a negative modifier: all defaults", R"({"focusLast": {"keyCode": 1, "modifiers": -1}})", defaults },
        { "a fractional key code: all defaults", R"({"focusLast": {"keyCode": 1.5, "modifiers": 0}})", defaults },
        { "an array: all defaults", R"([{"keyCode": 1, "modifiers": 0}])", defaults },
        { "text after the object: all defaults", R"({"openPlan": {"keyCode": 15, "modifiers": 0}} x)", defaults },
        { "empty file: all defaults", "", defaults },
    };
    for (const Case& c : cases) {
        // A fresh home per case, so no case reads a file that an earlier one wrote.
        TempHome home;
        if (c.file)
            home.write(".havrel/shortcuts.json", *c.file);
        // load_shortcuts reads .havrel/shortcuts.json under that home, and shortcut_for answers
        // with the default for each slot the loaded map lacks.
        EXPECT_EQ(all_of(ShortcutTable(load_shortcuts())), c.slots) << c.name;
    }
}

// slot_for_key resolves a press in the island window against the table. The key code and the
// modifiers must both equal a binding, and when two slots share a binding the lower slot is
// returned.
TEST(ShortcutTable, TheIslandMatchesExactlyAndTheLowerSlotWins)
{
    // Only slot 1 is given, so slots 0 and 2 keep their defaults, and slots 0 and 1 both hold 38
    // with command-shift.
    ShortcutTable table({ { 1, default_j } }); // slot 1 bound like slot 0's default
    EXPECT_EQ(slot_for_key(table, 38, cmd | shift), std::optional<std::uint8_t>(0)) << "slot 0 first";
    EXPECT_EQ(slot_for_key(table, 37, cmd | shift), std::optional<std::uint8_t>(2));
    EXPECT_EQ(slot_for_key(table, 38, cmd), std::nullopt) << "modifiers compare for equality";
    EXPECT_EQ(slot_for_key(table, 38, cmd | shift | option), std::nullopt);

    // replace swaps all the bindings at once; slot 0 now also needs the caps-lock bit.
    table.replace({ { 0, { 38, cmd | shift | caps_lock } } });
    EXPECT_EQ(slot_for_key(table, 38, cmd | shift), std::nullopt)
        << "the window's modifier bits never hold the caps-lock bit, so such a binding never matches there";
}

// Builds a registry over a fake facility that the registry owns. The fixture keeps a raw pointer
// to drive the fake and a shared queue that receives the ids of pressed hot keys. The table starts
// with no bindings, so it answers with the defaults.
struct RegistryFixture {
    std::shared_ptr<HotkeyIdQueue> queue = std::make_shared<HotkeyIdQueue>();
    FakeHotkeyManager* facility = nullptr;
    std::unique_ptr<HotkeyRegistry> registry;
    ShortcutTable table;
    SlotMap slots;

    RegistryFixture()
    {
        auto fake = std::make_unique<FakeHotkeyManager>();
        // The pointer is taken before the move hands ownership to the registry; the fake then
        // lives exactly as long as the registry.
        facility = fake.get();
        registry = std::make_unique<HotkeyRegistry>(std::move(fake), queue);
    }
    // A copy of the registry-id-to-slot map that register_shortcut_slots and reload_shortcuts
    // fill.
    std::map<std::uint32_t, std::uint8_t> slot_map() { return slots.slots; }
    // The slot whose hot key the facility reports for this press, through the registry.
    std::optional<std::uint8_t> fire(std::uint16_t evdev, std::uint32_t modifiers)
    {
        // A press the fake does not accept gives no slot and queues nothing.
        if (!facility->tap(evdev, modifiers))
            return std::nullopt;
        // Moves the facility's pending presses into the queue as registry ids; the second try_recv
        // checks that one tap yields exactly one id.
        registry->forward_pressed();
        auto id = queue->try_recv();
        EXPECT_FALSE(queue->try_recv()) << "one id per press; the release sends nothing";
        // An id outside the slot map, such as a hot key registered directly, is no slot.
        if (!id || !slots.slots.contains(*id))
            return std::nullopt;
        return slots.slots.at(*id);
    }
};

// Ids are handed out from 1 in slot order, and each default grab answers its own physical key.
TEST(HotkeyRegistry, WithoutAFileTheThreeDefaultsAreSlots012WithIds123)
{
    RegistryFixture f;
    register_shortcut_slots(*f.registry, f.table, f.slots);
    EXPECT_EQ(f.slot_map(), (std::map<std::uint32_t, std::uint8_t> { { 1, 0 }, { 2, 1 }, { 3, 2 } }));
    EXPECT_EQ(f.fire(evdev_j, cmd | shift), std::optional<std::uint8_t>(0));
    EXPECT_EQ(f.fire(evdev_k, cmd | shift), std::optional<std::uint8_t>(1));
    EXPECT_EQ(f.fire(evdev_l, cmd | shift), std::optional<std::uint8_t>(2));
}

// Each case runs in a fresh fixture whose facility already has evdev_l with command-shift held
// elsewhere. register_hotkey returns 0 for a refusal and prints the reason on stderr, and a
// refusal leaves no grab at all.
TEST(HotkeyRegistry, RegistrationCases)
{
    struct Case {
        const char* name;
        KeyCombo combo;
        bool registered;
        std::optional<FakeHotkeyManager::Grab> grab;
        std::string stderr_text;
    };
    // Key codes map as 38 to evdev_j, 15 to evdev_r and 49 to evdev_space; only 37 with
    // command-shift lands on the combination held elsewhere. Bits outside the named modifiers,
    // here 0x1, 0x400 and 0x10000, are dropped before the grab.
    const Case cases[] = {
        { "left arrow is no hot key", { 123, cmd | shift }, false, std::nullopt, "Havrel: unsupported keyCode 123\n" },
        { "the caps-lock bit is dropped", { 38, cmd | shift | caps_lock }, true,
            FakeHotkeyManager::Grab { evdev_j, cmd | shift }, "" },
        { "every unknown bit is dropped", { 15, cmd | control | 0x1 | 0x10000 }, true,
            FakeHotkeyManager::Grab { evdev_r, cmd | control }, "" },
        { "no modifier: the bare key", { 49, 0 }, true, FakeHotkeyManager::Grab { evdev_space, 0 }, "" },
        { "another program holds it", { 37, cmd | shift }, false, std::nullopt,
            "Havrel: register hotkey failed: BadAccess (attempt to access private resource denied)\n" },
    };
    for (const Case& c : cases) {
        RegistryFixture f;
        f.facility->taken_elsewhere.insert({ evdev_l, cmd | shift });
        ::testing::internal::CaptureStderr();
        const std::uint32_t id = f.registry->register_hotkey(c.combo.key_code, c.combo.modifiers);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.stderr_text) << c.name;
        EXPECT_EQ(id != 0, c.registered) << c.name;
        if (c.grab)
            EXPECT_TRUE(f.facility->grabbed(c.grab->evdev, c.grab->modifiers)) << c.name;
        else
            EXPECT_TRUE(f.facility->grabs.empty()) << c.name;
    }
}

// Slot 0's key code is unsupported, and slot 2's default is held elsewhere. Both messages appear
// in slot order, and no id is spent on a refusal, so slot 1 takes id 1.
TEST(HotkeyRegistry, AFailedSlotIsLeftOutAndTheOthersRegister)
{
    RegistryFixture f;
    f.facility->taken_elsewhere.insert({ evdev_l, cmd | shift });
    f.table.replace({ { 0, { 123, 0 } } });
    ::testing::internal::CaptureStderr();
    register_shortcut_slots(*f.registry, f.table, f.slots);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
        "Havrel: unsupported keyCode 123\n"
        "Havrel: register hotkey failed: BadAccess (attempt to access private resource denied)\n");
    EXPECT_EQ(f.slot_map(), (std::map<std::uint32_t, std::uint8_t> { { 1, 1 } }))
        << "only slot 1 has a global hot key, and it took the first id";
}

// A reload releases every slot hot key and registers the new table. Ids keep counting from the
// last one, so the second round is 4, 5 and 6, and slot 0 moves to 15 with command-control,
// grabbed as evdev_r.
TEST(HotkeyRegistry, AReloadGivesIds456AndMovesTheHotKey)
{
    TempHome home;
    RegistryFixture f;
    register_shortcut_slots(*f.registry, f.table, f.slots);
    home.write(".havrel/shortcuts.json", R"({"focusLast": {"keyCode": 15, "modifiers": 4352}})");
    // The file is written after the first registration, so only the reload sees it.
    reload_shortcuts(f.table, f.slots, *f.registry, load_shortcuts());
    EXPECT_EQ(f.slot_map(), (std::map<std::uint32_t, std::uint8_t> { { 4, 0 }, { 5, 1 }, { 6, 2 } }));
    EXPECT_FALSE(f.facility->grabbed(evdev_j, cmd | shift)) << "the old combination is released";
    EXPECT_EQ(f.fire(evdev_r, cmd | control), std::optional<std::uint8_t>(0));
    // Three grabs rather than six, because the old ones were released.
    EXPECT_EQ(f.facility->grabs.size(), 3u);
}

// The registry hands out every id from one counter, so a hot key registered outside the slots
// takes 4 and the reloaded slots get 5, 6 and 7. The reload releases only ids that are in the slot
// map.
TEST(HotkeyRegistry, ASpaceHotKeyInBetweenTakesAnIdAndSurvivesTheReload)
{
    RegistryFixture f;
    register_shortcut_slots(*f.registry, f.table, f.slots);
    const std::uint32_t space = f.registry->register_hotkey(49, 0);
    EXPECT_EQ(space, 4u);
    // An empty map reloads the defaults.
    reload_shortcuts(f.table, f.slots, *f.registry, {});
    EXPECT_EQ(f.slot_map(), (std::map<std::uint32_t, std::uint8_t> { { 5, 0 }, { 6, 1 }, { 7, 2 } }));
    EXPECT_TRUE(f.facility->grabbed(evdev_space, 0)) << "the Space hot key is not in the slot map";
}

// Unregistering an unknown id, or one already released, changes nothing. Forwarding queues only
// presses of ids the registry knows.
TEST(HotkeyRegistry, UnregisteringAndForwarding)
{
    RegistryFixture f;
    register_shortcut_slots(*f.registry, f.table, f.slots);
    f.registry->unregister_hotkey(99);
    EXPECT_EQ(f.facility->grabs.size(), 3u) << "an unknown id changes nothing";
    f.registry->unregister_hotkey(2);
    EXPECT_FALSE(f.facility->grabbed(evdev_k, cmd | shift));
    // A second release of id 2 is a no-op.
    f.registry->unregister_hotkey(2);

    // Each pending entry pairs a facility id with whether it is a press. Only the press of 100,
    // which the registry maps to id 1, reaches the queue.
    f.facility->pending = { { 100, false }, { 4242, true }, { 100, true } };
    f.registry->forward_pressed();
    EXPECT_EQ(f.queue->try_recv(), std::optional<std::uint32_t>(1))
        << "a release and an unknown facility id send nothing";
    EXPECT_FALSE(f.queue->try_recv());
}

// The tick's hot-key step: a pressed slot hot key runs its slot's action in the same pass.
TEST(HotkeyRegistry, TheTickRunsTheSlotOfAPressedHotKey)
{
    testing::Harness h;
    auto fake = std::make_unique<FakeHotkeyManager>();
    FakeHotkeyManager* facility = fake.get();
    // The registry shares the app's id queue, so the tick drains the presses this fake reports; it
    // replaces the app's registry before the slots are registered.
    h.app.hotkeys = std::make_shared<HotkeyRegistry>(std::move(fake), h.app.hotkey_ids);
    register_shortcut_slots(*h.app.hotkeys, *h.app.shortcuts, *h.app.slot_map);
    ASSERT_TRUE(facility->tap(evdev_l, cmd | shift));
    // One pass forwards the press, looks its id up in the slot map and runs slot 2's action.
    h.pass();
    EXPECT_EQ(h.app.island.view, IslandView::expanded()) << "the third slot opens the Plan tab";
    EXPECT_EQ(h.app.island.tab, PanelTab::Plan);
}

} // namespace
} // namespace havrel
