/*
 * Hands the whole command line, program name included, to helperMain and returns its result.
 */
#include "helper/app/HelperMain.hpp"

#include <string>
#include <vector>

int main(int argc, char** argv) {
    return veltrik::helperMain(std::vector<std::string>(argv, argv + argc));
}
