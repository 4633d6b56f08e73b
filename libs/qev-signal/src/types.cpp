// Names and texts of the client's errors, reasons, notices, states and events.
#include "qev/signal/types.hpp"
