/* What WebKit itself does with a page's prints: a bare WebKitGTK view (no extension, no gate) on the address
 * given as the only argument, with pop-ups in windows of their own as the app makes them. Every print
 * request of WebKit's (its "print" signal, from the page or a pop-up) is answered as handled, without a
 * dialog, and counted: each writes "prints <count so far>" on a line of the standard output at once. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <webkit2/webkit2.h>

static unsigned prints = 0;

static gboolean on_print(WebKitWebView *view, WebKitPrintOperation *operation, gpointer unused) {
    printf("prints %u\n", ++prints);
    fflush(stdout);
    return TRUE;
}

static GtkWidget *on_create(WebKitWebView *view, WebKitNavigationAction *action, gpointer unused);

static void on_ready_to_show(WebKitWebView *view, gpointer unused) {
    gtk_widget_show_all(gtk_widget_get_toplevel(GTK_WIDGET(view)));
}

static void on_close(WebKitWebView *view, gpointer unused) {
    gtk_widget_destroy(gtk_widget_get_toplevel(GTK_WIDGET(view)));
}

static GtkWidget *window_with(GtkWidget *view) {
    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "bare");
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(view, "print", G_CALLBACK(on_print), NULL);
    g_signal_connect(view, "create", G_CALLBACK(on_create), NULL);
    g_signal_connect(view, "ready-to-show", G_CALLBACK(on_ready_to_show), NULL);
    g_signal_connect(view, "close", G_CALLBACK(on_close), NULL);
    return window;
}

static GtkWidget *on_create(WebKitWebView *view, WebKitNavigationAction *action, gpointer unused) {
    GtkWidget *popup = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", view, NULL));
    window_with(popup);
    return popup;
}

int main(int argc, char **argv) {
    if (argc != 2) {
        g_printerr("usage: %s <address>\n", argv[0]);
        return 2;
    }
    gtk_init(&argc, &argv);
    g_autoptr(WebKitSettings) settings = webkit_settings_new();
    /* As in the app: a page's script may open a pop-up without a click. */
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
    GtkWidget *view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "settings", settings, NULL));
    GtkWidget *window = window_with(view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
