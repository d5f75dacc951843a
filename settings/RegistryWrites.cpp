#include "settings/RegistryWrites.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSignalBlocker>
#include <QWidget>
#include <QThread>
#include <QTimer>
#include <exception>
#include <memory>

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

QString TRegistryWrites::Reason(const std::string& error) {
  const QString text = QString::fromStdString(error);
  if (text.contains("locked", Qt::CaseInsensitive) || text.contains("busy", Qt::CaseInsensitive)) {
    return "Not stored: the registry store is held by another program; tried again until it is "
           "free";
  }
  return "Not stored: " + text + "; tried again";
}

void TRegistryWrites::Write(const std::string& name, const Value& value) {
  Slot& slot = slots_[Key(name)];
  slot.next = value;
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

void TRegistryWrites::Start(const std::string& name) {
  Slot& slot = slots_[Key(name)];
  if (slot.in_flight || !slot.next) return;
  const Value value = *slot.next;
  slot.next.reset();
  slot.in_flight = true;
  const int attempt = ++slot.attempt;
  QTimer::singleShot(kWaitingAfterMs, this, [this, name, value, attempt] {
    const Slot& now = slots_[Key(name)];
    if (now.in_flight && now.attempt == attempt) {
      Tell(name, {Outcome::Kind::Waiting, value, {}, !now.next});
    }
  });
  queue_.Post(
      this,
      [name, value]() -> std::string {
        try {
          switch (value.kind) {
            case Value::Kind::String:
              TAPIRegistry::SetString(ConfigKeyName, name, value.text);
              break;
            case Value::Kind::Integer:
              TAPIRegistry::SetInteger(ConfigKeyName, name, value.number);
              break;
            case Value::Kind::Bool:
              TAPIRegistry::SetBool(ConfigKeyName, name, value.number != 0);
              break;
            case Value::Kind::Deleted:
              TAPIRegistry::DelValue(ConfigKeyName, name);
              break;
          }
          return {};
        } catch (const std::exception& e) {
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
    Start(name);
    return;
  }
  if (slot.next) {
    // A newer change replaces the refused one and is tried at once.
    Start(name);
    return;
  }
  slot.next = value;
  Tell(name, {Outcome::Kind::Refused, value, Reason(error), true});
  if (slot.retry_armed) return;
  slot.retry_armed = true;
  QTimer::singleShot(kRetryAfterMs, this, [this, name] {
    slots_[Key(name)].retry_armed = false;
    Start(name);
  });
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
                     note("Storing: the registry store is busy ...");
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
