// The add-home dialog inside the window's frame: "Add home" opens it at
// the code entry, the first click on a field takes the typing, and a
// finished Home is saved to the catalog by the frame.
#include "ui/support/window_app.hpp"

#include "mesh_vpn/ui/pairing/views/pairing_views.hpp"

namespace korvane::mesh_vpn::ui::home_pairing {
namespace {

class AddHomeFrame : public test_support::WindowAppTest {};

TEST_F(AddHomeFrame, AddHomeOpensTheDialogItsFirstClickTypesAndDoneSavesTheHome) {
    frame();
    frame();
    // The connection card's button of a window without a Home.
    const auto add = app->widgets.find("button", "Add a home");
    ASSERT_TRUE(add);
    DesktopPairing& dialog = *app->pairing.dialog;
    click(*add);
    for (int i = 0; i < 3; ++i)
        frame();
    ASSERT_TRUE(dialog.open);
    ASSERT_TRUE(app->widgets.find("modal", kPairHomeModal));
    const auto name = app->widgets.find("field", "home-name");
    ASSERT_TRUE(name);
    click(*name);
    ImGui::GetIO().AddInputCharactersUTF8("Lake house");
    frame();
    frame();
    EXPECT_EQ(dialog.home_name, "Lake house");

    // Done: the frame saves the Home and the dialog closes.
    const std::string host = test_support::identity_text_of_seed(0x31);
    dialog.tasks.generation = 1;
    dialog.status = status::Done{true, host, std::nullopt};
    frame();
    frame();
    const auto done = app->widgets.find("button", "Done");
    ASSERT_TRUE(done);
    click(*done);
    frame();
    EXPECT_FALSE(dialog.open);
    const auto* saved = connections::connections_find_profile(app->connections);
    ASSERT_NE(saved, nullptr);
    EXPECT_EQ(saved->name, "Lake house");
    EXPECT_FALSE(app->pending_approved_home.has_value());
}

}  // namespace
}  // namespace korvane::mesh_vpn::ui::home_pairing
