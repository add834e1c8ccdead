// A small GTK 3 window for the accessibility end-to-end tests: three labelled buttons, an
// entry and a swatch of one known colour, placed at a fixed point of the screen; with a third
// argument n, also a grid of n small labels below them, 120 to a row in cells of one size (a
// large accessibility tree), the label of cell i (row by row) named "cell i" for assistive
// technologies. Once it has drawn, it prints one line on standard output:
//   ready <X window id> Alpha=x,y,w,h Beta=... Gamma=... entry=... swatch=... [grid=...]
// with every widget's box relative to the window, in the window's own (unscaled) pixels, then
// stays until it is killed. SIGUSR1 swaps the places of the grid's first and last labels; once
// they are laid out anew, the window's title ends in " (swapped)".
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>

namespace {

// The grid's labels per row.
constexpr int grid_columns = 120;

// The swatch's colour, #3366cc.
constexpr double swatch_red = 0x33 / 255.0;
constexpr double swatch_green = 0x66 / 255.0;
constexpr double swatch_blue = 0xcc / 255.0;

struct Widgets {
    GtkWidget* window;
    std::pair<const char*, GtkWidget*> named[6];
    int count = 5;
    bool reported = false;
    GtkWidget* grid = nullptr;
    GtkWidget* first_label = nullptr;
    GtkWidget* last_label = nullptr;
    gulong swap_handler = 0;
};

std::string box_of(GtkWidget* window, GtkWidget* widget)
{
    int x = 0;
    int y = 0;
    gtk_widget_translate_coordinates(widget, window, 0, 0, &x, &y);
    GtkAllocation a;
    gtk_widget_get_allocation(widget, &a);
    return std::to_string(x) + "," + std::to_string(y) + "," + std::to_string(a.width) + "," + std::to_string(a.height);
}

gboolean report(gpointer data)
{
    auto* w = static_cast<Widgets*>(data);
    std::string line = "ready " + std::to_string(GDK_WINDOW_XID(gtk_widget_get_window(w->window)));
    for (int i = 0; i < w->count; ++i)
        line += std::string(" ") + w->named[i].first + "=" + box_of(w->window, w->named[i].second);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    return G_SOURCE_REMOVE;
}

gboolean draw_swatch(GtkWidget*, cairo_t* cr, gpointer data)
{
    cairo_set_source_rgb(cr, swatch_red, swatch_green, swatch_blue);
    cairo_paint(cr);
    auto* w = static_cast<Widgets*>(data);
    if (!w->reported) {
        w->reported = true;
        // After this frame has reached the server.
        g_timeout_add(200, report, w);
    }
    return FALSE;
}

void swapped_laid_out(GtkWidget* label, GdkRectangle*, gpointer data)
{
    auto* w = static_cast<Widgets*>(data);
    g_signal_handler_disconnect(label, w->swap_handler);
    gtk_window_set_title(GTK_WINDOW(w->window), "havrel accessibility test (swapped)");
}

gboolean swap_first_and_last(gpointer data)
{
    auto* w = static_cast<Widgets*>(data);
    if (!w->grid || w->first_label == w->last_label)
        return G_SOURCE_CONTINUE;
    int first_left = 0, first_top = 0, last_left = 0, last_top = 0;
    gtk_container_child_get(
        GTK_CONTAINER(w->grid), w->first_label, "left-attach", &first_left, "top-attach", &first_top, nullptr);
    gtk_container_child_get(
        GTK_CONTAINER(w->grid), w->last_label, "left-attach", &last_left, "top-attach", &last_top, nullptr);
    w->swap_handler = g_signal_connect_after(w->first_label, "size-allocate", G_CALLBACK(swapped_laid_out), w);
    gtk_container_child_set(
        GTK_CONTAINER(w->grid), w->first_label, "left-attach", last_left, "top-attach", last_top, nullptr);
    gtk_container_child_set(
        GTK_CONTAINER(w->grid), w->last_label, "left-attach", first_left, "top-attach", first_top, nullptr);
    return G_SOURCE_CONTINUE;
}

} // namespace

int main(int argc, char** argv)
{
    gtk_init(&argc, &argv);
    const int x = argc > 1 ? std::atoi(argv[1]) : 100;
    const int y = argc > 2 ? std::atoi(argv[2]) : 80;
    const int cells = argc > 3 ? std::atoi(argv[3]) : 0;

    static Widgets w;
    w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(w.window), "havrel accessibility test");
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
    gtk_container_set_border_width(GTK_CONTAINER(box), 8);
    gtk_container_add(GTK_CONTAINER(w.window), box);

    const char* labels[] = { "Alpha", "Beta", "Gamma" };
    for (int i = 0; i < 3; ++i) {
        GtkWidget* button = gtk_button_new_with_label(labels[i]);
        gtk_box_pack_start(GTK_BOX(box), button, FALSE, FALSE, 0);
        w.named[i] = { labels[i], button };
    }
    GtkWidget* entry = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(entry), "typed text");
    gtk_box_pack_start(GTK_BOX(box), entry, FALSE, FALSE, 0);
    w.named[3] = { "entry", entry };
    GtkWidget* swatch = gtk_drawing_area_new();
    gtk_widget_set_size_request(swatch, 160, 48);
    gtk_box_pack_start(GTK_BOX(box), swatch, FALSE, FALSE, 0);
    w.named[4] = { "swatch", swatch };
    g_signal_connect(swatch, "draw", G_CALLBACK(draw_swatch), &w);
    if (cells > 0) {
        // Rows of grid_columns labels in cells of one size; each label is one node of the
        // application's accessibility tree.
        GtkWidget* grid = gtk_grid_new();
        gtk_grid_set_row_homogeneous(GTK_GRID(grid), TRUE);
        gtk_grid_set_column_homogeneous(GTK_GRID(grid), TRUE);
        for (int i = 0; i < cells; ++i) {
            GtkWidget* label = gtk_label_new(std::to_string(i % 10).c_str());
            gtk_widget_set_size_request(label, 10, 10);
            atk_object_set_name(gtk_widget_get_accessible(label), ("cell " + std::to_string(i)).c_str());
            gtk_grid_attach(GTK_GRID(grid), label, i % grid_columns, i / grid_columns, 1, 1);
            if (i == 0)
                w.first_label = label;
            w.last_label = label;
        }
        gtk_box_pack_start(GTK_BOX(box), grid, FALSE, FALSE, 0);
        w.named[5] = { "grid", grid };
        w.count = 6;
        w.grid = grid;
    }
    g_unix_signal_add(SIGUSR1, swap_first_and_last, &w);
    g_signal_connect(w.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    gtk_window_move(GTK_WINDOW(w.window), x, y);
    gtk_widget_show_all(w.window);
    gtk_main();
    return 0;
}
