// A core file that talks to the system itself: the layer check must reject it.

#include <gtk/gtk.h>
#include <sys/wait.h>

#include <cstdio>

#include "platform/window.h"

int main() {
  gtk_init(nullptr, nullptr);  // a GTK call
  std::fclose(stdin);          // a standard C call is fine
  return ::close(0);           // a POSIX call
}
