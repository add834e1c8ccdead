/* Preloaded into the agent by bench/highlight/run.py: counts the D-Bus method calls the process
 * sends through libdbus (libatspi's calls to the accessibility bus and, directly, to the
 * programs it reads) in two 64-bit counters at the start of the file HAVREL_BENCH_CALLS names,
 * which the bench reads while the agent runs: all calls, and the calls sent from the main thread
 * (the one that draws the island and answers the keys) that wait for their reply. */
#define _GNU_SOURCE
#include <dbus/dbus.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

static uint64_t* counter(void)
{
    static uint64_t* mapped;
    static int tried;
    if (!tried) {
        tried = 1;
        const char* path = getenv("HAVREL_BENCH_CALLS");
        int fd = path ? open(path, O_RDWR | O_CLOEXEC) : -1;
        if (fd >= 0) {
            void* p = mmap(NULL, 2 * sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            close(fd);
            if (p != MAP_FAILED)
                mapped = p;
        }
    }
    return mapped;
}

static void count(DBusMessage* message, int waits)
{
    uint64_t* c = counter();
    if (!c || !message || dbus_message_get_type(message) != DBUS_MESSAGE_TYPE_METHOD_CALL)
        return;
    __atomic_add_fetch(&c[0], 1, __ATOMIC_RELAXED);
    if (waits && !dbus_message_get_no_reply(message) && syscall(SYS_gettid) == getpid())
        __atomic_add_fetch(&c[1], 1, __ATOMIC_RELAXED);
}

DBusMessage* dbus_connection_send_with_reply_and_block(
    DBusConnection* connection, DBusMessage* message, int timeout, DBusError* error)
{
    static DBusMessage* (*real)(DBusConnection*, DBusMessage*, int, DBusError*);
    if (!real)
        real = dlsym(RTLD_NEXT, "dbus_connection_send_with_reply_and_block");
    count(message, 1);
    return real(connection, message, timeout, error);
}

dbus_bool_t dbus_connection_send_with_reply(
    DBusConnection* connection, DBusMessage* message, DBusPendingCall** pending, int timeout)
{
    static dbus_bool_t (*real)(DBusConnection*, DBusMessage*, DBusPendingCall**, int);
    if (!real)
        real = dlsym(RTLD_NEXT, "dbus_connection_send_with_reply");
    count(message, 1);
    return real(connection, message, pending, timeout);
}

dbus_bool_t dbus_connection_send(DBusConnection* connection, DBusMessage* message, dbus_uint32_t* serial)
{
    static dbus_bool_t (*real)(DBusConnection*, DBusMessage*, dbus_uint32_t*);
    if (!real)
        real = dlsym(RTLD_NEXT, "dbus_connection_send");
    count(message, 0);
    return real(connection, message, serial);
}
