#include "settings/RegistryWrites.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSignalBlocker>
#include <QThread>
#include <QTimer>
#include <QWidget>
#include <exception>
#include <memory>
#include <stdexcept>

#include "common/APIRegistry.h"
#include "common/AppIdentity.h"

TRegistryWrites::TRegistryWrites(QObject* parent) : QObject(parent) {
  setObjectName("RegistryWrites");
}

TRegistryWrites::~TRegistryWrites() { queue_.Stop(); }

std::string TRegistryWrites::Key(const std::string& name) {
  std::string key = name;
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

QString TRegistryWrites::Cause(const std::string& error) {
  const QString text = QString::fromStdString(error);
  if (text.contains("locked", Qt::CaseInsensitive) || text.contains("busy", Qt::CaseInsensitive)) {
    return "the registry store is held by another program";
  }
  return text;
}

void TRegistryWrites::Write(const std::string& name, const Value& value) {
  Slot& slot = slots_[Key(name)];
  names_[Key(name)] = name;
  slot.next = value;
  slot.told_waiting = false;
  if (!slot.in_flight) Start(name);
}

void TRegistryWrites::Watch(const std::string& name, QObject* context, Watcher watcher) {
  auto& list = watchers_[Key(name)];
  std::erase_if(list, [](const Watch_& w) { return w.context.isNull(); });
  list.push_back({context, std::move(watcher)});
}

bool TRegistryWrites::Idle() const {
  if (!queue_.Idle()) return false;
  for (const auto& [key, slot] : slots_) {
    if (slot.in_flight || slot.next) return false;
  }
  return true;
}

bool TRegistryWrites::Pending(const std::string& name) const {
  const auto it = slots_.find(Key(name));
  return it != slots_.end() && (it->second.in_flight || it->second.next);
}

namespace {

// A job that did not try the store, because it refuses writes just now.
constexpr const char* kNotTried = "\x01";

// The key as TAPIRegistry opens it, keeping why it could not be opened.
void WriteValue(const std::string& name, const TRegistryWrites::Value& value) {
  using Kind = TRegistryWrites::Value::Kind;
  common::TAPIRegistry reg;
  reg.SetRootKey(common::RootKey);
  if (!reg.OpenKey(common::TAPIRegistry::KeyPath(common::ConfigKeyName), true)) {
    throw std::runtime_error("Error opening " +
                             common::TAPIRegistry::KeyPath(common::ConfigKeyName) + ": " +
                             reg.LastError());
  }
  switch (value.kind) {
    case Kind::String:
      reg.WriteString(name, value.text);
      break;
    case Kind::Integer:
      reg.WriteInteger(name, value.number);
      break;
    case Kind::Bool:
      reg.WriteBool(name, value.number != 0);
      break;
    case Kind::Deleted:
      reg.DeleteValue(name);
      break;
  }
}

}  // namespace

void TRegistryWrites::Start(const std::string& name, bool probe) {
  Slot& slot = slots_[Key(name)];
  if (slot.in_flight || !slot.next) return;
  if (refusing_ && !probe) {
    // Kept as typed: it is stored once the store takes writes again.
    if (!slot.told_waiting) {
      slot.told_waiting = true;
      Tell(name, {Outcome::Kind::Waiting, *slot.next,
                  "Not stored yet: " + refusal_ + "; stored once it is free", true});
    }
    ArmProbe();
    return;
  }
  const Value value = *slot.next;
  slot.next.reset();
  slot.in_flight = true;
  const int attempt = ++slot.attempt;
  QTimer::singleShot(kWaitingAfterMs, this, [this, name, value, attempt] {
    const Slot& now = slots_[Key(name)];
    if (now.in_flight && now.attempt == attempt && !refusing_) {
      Tell(name, {Outcome::Kind::Waiting, value, {}, !now.next});
    }
  });
  queue_.Post(
      this,
      [this, name, value, probe]() -> std::string {
        if (refusing_ && !probe) return kNotTried;
        try {
          WriteValue(name, value);
          return {};
        } catch (const std::exception& e) {
          // Known at once here, so the writes queued behind it do not each wait as long.
          refusing_ = true;
          return e.what()[0] != '\0' ? e.what() : "unknown error";
        }
      },
      [this, name, value](const std::string& error) { Done(name, value, error); });
}

void TRegistryWrites::Done(const std::string& name, const Value& value, const std::string& error) {
  Slot& slot = slots_[Key(name)];
  slot.in_flight = false;
  if (error.empty()) {
    Tell(name, {Outcome::Kind::Stored, value, {}, !slot.next});
    if (refusing_) {
      // The store takes writes again: everything waiting goes now.
      refusing_ = false;
      for (const auto& [key, waiting] : slots_) {
        if (waiting.next && !waiting.in_flight) Start(names_[key]);
      }
    }
    Start(name);
    return;
  }
  if (error != kNotTried) {
    refusing_ = true;
    refusal_ = Cause(error);
  }
  // Tried again later, unless a newer change replaced it; changes made from
  // now on wait as typed.
  if (!slot.next) {
    slot.next = value;
    slot.told_waiting = true;
    Tell(name, {Outcome::Kind::Refused, value,
                "Not stored: " + refusal_ + "; tried again until it is stored", true});
  }
  ArmProbe();
}

void TRegistryWrites::ArmProbe() {
  if (probe_armed_) return;
  probe_armed_ = true;
  QTimer::singleShot(kRetryAfterMs, this, [this] {
    probe_armed_ = false;
    Probe();
  });
}

void TRegistryWrites::Probe() {
  if (!refusing_) return;
  for (const auto& [key, slot] : slots_) {
    if (slot.in_flight) return;  // its outcome decides
  }
  for (const auto& [key, slot] : slots_) {
    if (slot.next) {
      Start(names_[key], true);
      return;
    }
  }
}

void TRegistryWrites::Tell(const std::string& name, const Outcome& outcome) {
  const auto it = watchers_.find(Key(name));
  if (it == watchers_.end()) return;
  // A watcher may add watchers (a row rebuilt): work on a copy.
  const std::vector<Watch_> list = it->second;
  for (const Watch_& w : list) {
    if (!w.context.isNull()) w.watcher(outcome);
  }
}

bool TRegistryWrites::Finish(int limit_ms) {
  QElapsedTimer clock;
  clock.start();
  while (!Idle() && clock.elapsed() < limit_ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
  return Idle();
}

namespace settings {

void FollowStoredValue(TRegistryWrites& writes, const std::string& name, QWidget* editor,
                       const std::optional<TRegistryWrites::Value>& stored,
                       std::function<void(const TRegistryWrites::Value&)> show,
                       std::function<void(const QString& note)> note) {
  using Outcome = TRegistryWrites::Outcome;
  auto known = std::make_shared<std::optional<TRegistryWrites::Value>>(stored);
  QPointer<QWidget> guard(editor);
  writes.Watch(name, editor,
               [guard, known, show = std::move(show), note = std::move(note)](const Outcome& o) {
                 if (guard.isNull()) return;
                 switch (o.kind) {
                   case Outcome::Kind::Waiting:
                     note(o.reason.isEmpty() ? QString("Storing: the registry store is busy ...")
                                             : o.reason);
                     break;
                   case Outcome::Kind::Stored:
                     *known = o.value;
                     if (o.last) {
                       const QSignalBlocker quiet(guard.data());
                       show(o.value);
                       note({});
                     }
                     break;
                   case Outcome::Kind::Refused:
                     if (*known) {
                       const QSignalBlocker quiet(guard.data());
                       show(**known);
                     }
                     note(o.reason);
                     break;
                 }
               });
}

}  // namespace settings
