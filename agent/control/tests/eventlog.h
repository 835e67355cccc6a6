// A control with a sink that records every event it fires, for the tests
// of the agent classes.
#pragma once

#include <vendrax.h>
#include <vendraxctrl.h>

#include <ole/container.h>

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vdxtest {

struct Event {
    std::string name;
    std::string oid;           // callback events; the description for Error
    long data = 0, message = 0, wParam = 0, lParam = 0;  // Error: Number in data, Scode in lParam
    std::thread::id thread;
};

class EventLog {
public:
    EventLog() : control_(CVDFrameworkXCtrl::Create()), sink_(qvole::CEventSink::Create()) {
        EXPECT_TRUE(sink_->BindTo(control_->GetUnknown()));
        for (const char* name : {"Callback", "PreresolveCallback", "PostresolveCallback", "CreateEntryCallback",
                                 "SystemCallback"}) {
            sink_->On(name, [this, name](VARIANT* a, UINT) {
                Event e{name, qvole::Utf8FromBstr(a[0].bstrVal), *a[1].plVal, a[2].lVal, a[3].lVal, a[4].lVal,
                        std::this_thread::get_id()};
                Add(e);
                if (onCallback) onCallback(e);
            });
        }
        sink_->On("Error", [this](VARIANT* a, UINT) {
            *a[6].pboolVal = VARIANT_TRUE;  // recorded here; no line on standard error
            Add(Event{"Error", qvole::Utf8FromBstr(*a[1].pbstrVal), a[0].iVal, 0, 0, a[2].scode,
                      std::this_thread::get_id()});
        });
        EXPECT_EQ(sink_->Advise(control_->GetUnknown()), S_OK);
    }
    ~EventLog() {
        sink_->Unadvise();
        sink_->Release();
        control_->Release();
    }
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;

    CVDFrameworkXCtrl* control() const { return control_; }
    std::vector<Event> events() {
        std::lock_guard<std::mutex> lk(lock_);
        return events_;
    }
    std::vector<Event> errors() {
        std::vector<Event> out;
        for (auto& e : events())
            if (e.name == "Error") out.push_back(e);
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> lk(lock_);
        events_.clear();
    }

    // Runs on the thread that fires a callback event, after it is recorded.
    std::function<void(const Event&)> onCallback;

private:
    void Add(const Event& e) {
        std::lock_guard<std::mutex> lk(lock_);
        events_.push_back(e);
    }

    CVDFrameworkXCtrl* control_;
    qvole::CEventSink* sink_;
    std::mutex lock_;
    std::vector<Event> events_;
};

}  // namespace vdxtest
