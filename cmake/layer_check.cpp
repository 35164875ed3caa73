// Linked with one layer whole: every reference its objects make must be met below it.
int main() {
  return 0;
}
