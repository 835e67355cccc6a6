// The main window's table of information windows and its window menu.
#include "Treelume.h"

namespace treelume {

void TFormTL32::SpeedButtonInfoClick() {}

}  // namespace treelume
