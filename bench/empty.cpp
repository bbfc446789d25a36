// Does nothing: its run time is the cost of starting a C++ program here.
int main() {
  return 0;
}
