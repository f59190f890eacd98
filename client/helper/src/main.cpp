#include "startup.h"

int main(int argc, char** argv) {
    return vq::helper::run_main(argc, argv, vq::helper::default_startup_hooks());
}
