// The dialog that says why the program ended, or its text written to a file in test mode.
#include "launcher.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>

void show_dialog(const std::string &headline, const std::string &body) {
    const char *test_file = getenv("TUNORAK_LAUNCHER_DIALOG");
    if (test_file && *test_file) {
        FILE *f = fopen(test_file, "w");
        if (!f) {
            perror(test_file);
            return;
        }
        fprintf(f, "%s\n%s", headline.c_str(), body.c_str());
        fclose(f);
        return;
    }
    // Without a display the lines went to standard error, and that is all
    // there is to do.
    int argc = 1;
    char name[] = "tunorak-launcher";
    char *args[] = {name, nullptr};
    char **argv = args;
    if (!gtk_init_check(&argc, &argv)) return;
    gchar *text = g_utf8_make_valid(body.c_str(), -1);
    GtkWidget *dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                               GTK_BUTTONS_CLOSE, "%s", headline.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text);
    g_free(text);
    gtk_window_set_title(GTK_WINDOW(dialog), "tunorak");
    gtk_window_set_icon_name(GTK_WINDOW(dialog), "tunorak");
    // The lines can be copied, to search for them or to report them. The
    // body comes wrapped at spaces: the label's own wrapping would also
    // break a line after a hyphen, within "jackd -d alsa".
    GList *labels = gtk_container_get_children(
        GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))));
    for (GList *l = labels; l; l = l->next)
        if (GTK_IS_LABEL(l->data)) {
            gtk_label_set_selectable(GTK_LABEL(l->data), TRUE);
            gtk_label_set_line_wrap(GTK_LABEL(l->data), FALSE);
        }
    g_list_free(labels);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}
