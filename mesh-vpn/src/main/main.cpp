// korvane-host: the user's VPN program (window program, headless service,
// identity and service-status queries).
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::puts("korvane-host 0.2.31");
        return 0;
    }
    std::fputs("korvane-host: no run mode is available in this build yet\n", stderr);
    return 1;
}
