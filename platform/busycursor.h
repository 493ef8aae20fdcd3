#pragma once
// Shows the busy cursor while it lives: around work that may take long on a large
// document. Restored on every path out, errors included.

class BusyCursor {
 public:
  BusyCursor();
  ~BusyCursor();
  BusyCursor(const BusyCursor &) = delete;
  BusyCursor &operator=(const BusyCursor &) = delete;
};
