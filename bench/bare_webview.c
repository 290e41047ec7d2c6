// link: gtk+-3.0 webkit2gtk-4.1
/* The baseline of the start-up benchmark: the least a WebKitGTK app does to show one page, a window of the
 * app's size with a web view on the address given as the first argument. With a second argument, the
 * app's start page finds what the app gives it (its object with that site address and an offline cache
 * that holds nothing), so it probes the site and shows the same first frame as in the app. */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

int main(int argc, char **argv) {
    if (argc < 2) {
        g_printerr("usage: %s <address> [<site address for the start page>]\n", argv[0]);
        return 2;
    }
    gtk_init(&argc, &argv);
    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "bare");
    gtk_window_set_role(GTK_WINDOW(window), "main");
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
    GtkWidget *view = webkit_web_view_new();
    if (argc > 2) {
        g_autofree char *site = g_strescape(argv[2], NULL);
        g_autofree char *source = g_strdup_printf(
            "window.dovrelStart = Object.freeze({site: \"%s\", readOfflineCache: function () {"
            " return Promise.resolve(null); }});",
            site);
        g_autoptr(WebKitUserScript) script =
            webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                   NULL, NULL);
        webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(view)), script);
    }
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
