/* Preloaded into the agent by bench/highlight/run.py: counts the D-Bus method calls the process
 * sends through libdbus (libatspi's calls to the accessibility bus and, directly, to the
 * programs it reads) in two 64-bit counters at the start of the file HAVREL_BENCH_CALLS names,
 * which the bench reads while the agent runs: all calls, and the calls sent from the main thread
 * (the one that draws the island and answers the keys) that wait for their reply.
 *
 * With HAVREL_BENCH_CALL_LOG naming a file, each call that waits for a reply also gets a line
 * there once its reply is taken:
 *   <sent, ns of CLOCK_MONOTONIC> <waited µs> <main|other> <interface>.<member> <destination>
 * libatspi sends with a pending reply and takes it when it comes (dbus_pending_call_steal_reply);
 * a blocking send is timed around the call. */
#define _GNU_SOURCE
#include <dbus/dbus.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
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

static int on_main_thread(void)
{
    return syscall(SYS_gettid) == getpid();
}

static void count(DBusMessage* message, int waits)
{
    uint64_t* c = counter();
    if (!c || !message || dbus_message_get_type(message) != DBUS_MESSAGE_TYPE_METHOD_CALL)
        return;
    __atomic_add_fetch(&c[0], 1, __ATOMIC_RELAXED);
    if (waits && !dbus_message_get_no_reply(message) && on_main_thread())
        __atomic_add_fetch(&c[1], 1, __ATOMIC_RELAXED);
}

/* --- The per-call log */

static pthread_mutex_t log_mutex = PTHREAD_MUTEX_INITIALIZER;

static FILE* call_log(void)
{
    static FILE* file;
    static int tried;
    if (!tried) {
        tried = 1;
        const char* path = getenv("HAVREL_BENCH_CALL_LOG");
        if (path)
            file = fopen(path, "ae");
        if (file)
            setvbuf(file, NULL, _IOLBF, 0);
    }
    return file;
}

static uint64_t now_ns(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

struct Sent {
    DBusPendingCall* pending;
    uint64_t at;
    int main_thread;
    char name[120];
    char destination[40];
};

/* The calls whose replies are still to come; a small ring is plenty, one query runs at a time. */
#define MAX_SENT 256
static struct Sent sent[MAX_SENT];
static unsigned next_sent;

static void describe(DBusMessage* message, struct Sent* s)
{
    const char* interface = dbus_message_get_interface(message);
    const char* member = dbus_message_get_member(message);
    const char* destination = dbus_message_get_destination(message);
    const char* dot = interface ? strrchr(interface, '.') : NULL;
    snprintf(s->name, sizeof s->name, "%s.%s", dot ? dot + 1 : (interface ? interface : "?"), member ? member : "?");
    snprintf(s->destination, sizeof s->destination, "%s", destination ? destination : "-");
}

static void write_line(const struct Sent* s, uint64_t end)
{
    FILE* f = call_log();
    if (f)
        fprintf(f, "%llu %llu %s %s %s\n", (unsigned long long)s->at, (unsigned long long)((end - s->at) / 1000),
            s->main_thread ? "main" : "other", s->name, s->destination);
}

static void remember(DBusMessage* message, DBusPendingCall* pending)
{
    if (!call_log() || !pending || dbus_message_get_type(message) != DBUS_MESSAGE_TYPE_METHOD_CALL)
        return;
    pthread_mutex_lock(&log_mutex);
    struct Sent* s = &sent[next_sent++ % MAX_SENT];
    s->pending = pending;
    s->at = now_ns();
    s->main_thread = on_main_thread();
    describe(message, s);
    pthread_mutex_unlock(&log_mutex);
}

DBusMessage* dbus_connection_send_with_reply_and_block(
    DBusConnection* connection, DBusMessage* message, int timeout, DBusError* error)
{
    static DBusMessage* (*real)(DBusConnection*, DBusMessage*, int, DBusError*);
    if (!real)
        real = dlsym(RTLD_NEXT, "dbus_connection_send_with_reply_and_block");
    count(message, 1);
    if (!call_log() || !message)
        return real(connection, message, timeout, error);
    struct Sent s;
    s.at = now_ns();
    s.main_thread = on_main_thread();
    describe(message, &s);
    DBusMessage* reply = real(connection, message, timeout, error);
    pthread_mutex_lock(&log_mutex);
    write_line(&s, now_ns());
    pthread_mutex_unlock(&log_mutex);
    return reply;
}

dbus_bool_t dbus_connection_send_with_reply(
    DBusConnection* connection, DBusMessage* message, DBusPendingCall** pending, int timeout)
{
    static dbus_bool_t (*real)(DBusConnection*, DBusMessage*, DBusPendingCall**, int);
    if (!real)
        real = dlsym(RTLD_NEXT, "dbus_connection_send_with_reply");
    count(message, 1);
    dbus_bool_t sent_ok = real(connection, message, pending, timeout);
    if (sent_ok && pending)
        remember(message, *pending);
    return sent_ok;
}

DBusMessage* dbus_pending_call_steal_reply(DBusPendingCall* pending)
{
    static DBusMessage* (*real)(DBusPendingCall*);
    if (!real)
        real = dlsym(RTLD_NEXT, "dbus_pending_call_steal_reply");
    if (call_log()) {
        const uint64_t end = now_ns();
        pthread_mutex_lock(&log_mutex);
        for (unsigned i = 0; i < MAX_SENT; ++i) {
            if (sent[i].pending == pending) {
                write_line(&sent[i], end);
                sent[i].pending = NULL;
                break;
            }
        }
        pthread_mutex_unlock(&log_mutex);
    }
    return real(pending);
}

dbus_bool_t dbus_connection_send(DBusConnection* connection, DBusMessage* message, dbus_uint32_t* serial)
{
    static dbus_bool_t (*real)(DBusConnection*, DBusMessage*, dbus_uint32_t*);
    if (!real)
        real = dlsym(RTLD_NEXT, "dbus_connection_send");
    count(message, 0);
    return real(connection, message, serial);
}
