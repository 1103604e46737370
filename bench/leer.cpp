// The reference for the start benchmark: a plain C++ program that prints one line.
#include <iostream>

int main() {
    std::cout << "Tovan-Dienst 0.0.0 (0)\n";
    return 0;
}
