// The dashboard page, whole in one string: its styles and script are inline, and it loads
// nothing from anywhere but the exporter's own /api/phones.
#pragma once

namespace Qel::Exporter {
extern const char DASHBOARD_HTML[];
}
