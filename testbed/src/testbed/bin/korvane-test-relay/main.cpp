// korvane-test-relay: one level-2 test relay on a loopback address, for
// local trials. Never installed or shipped.
int main() {
    return 0;
}
