#include "Discover.h"

namespace treelume {

TFormDiscover* FormDiscover = nullptr;

TFormDiscover::TFormDiscover(QWidget* parent) : QWidget(parent) {}

TFormDiscover::~TFormDiscover() = default;

QString TFormDiscover::SelectedSystemAddress() const { return {}; }

}  // namespace treelume
