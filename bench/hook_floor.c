/* The floor of the hook latency bench: connects to the hook socket and writes the given bytes, nothing else. */
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

/* usage: hook_floor SOCKET_PATH MESSAGE. Exits 0 whether or not anyone listens, as a hook must. */
int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    struct sockaddr_un address;
    memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    size_t path_length = strlen(argv[1]);
    if (path_length >= sizeof(address.sun_path))
        return 2;
    memcpy(address.sun_path, argv[1], path_length);

    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    if (connect(fd, (const struct sockaddr*)&address, sizeof(address)) == 0) {
        const char* bytes = argv[2];
        size_t left = strlen(bytes);
        while (left > 0) {
            ssize_t sent = send(fd, bytes, left, MSG_NOSIGNAL);
            if (sent <= 0)
                break;
            bytes += sent;
            left -= (size_t)sent;
        }
    }
    close(fd);
    return 0;
}
