#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "settings/BackgroundQueue.h"

// The writes of the configuration key, made off the window's thread so that a
// store held by another program never freezes the window. Per value only the
// latest change counts; a write the store refuses is tried again until it is
// stored or a newer change replaces it. Whoever shows a value watches it and
// is told what happened, on the window's thread.
class TRegistryWrites : public QObject {
  Q_OBJECT

 public:
  struct Value {
    enum class Kind { String, Integer, Bool, Deleted };
    Kind kind = Kind::String;
    std::string text;
    int number = 0;  // Integer, or Bool as 0 / 1

    static Value String(std::string text) { return {Kind::String, std::move(text), 0}; }
    static Value Integer(int number) { return {Kind::Integer, {}, number}; }
    static Value Bool(bool flag) { return {Kind::Bool, {}, flag ? 1 : 0}; }
    static Value Deleted() { return {Kind::Deleted, {}, 0}; }
    bool operator==(const Value&) const = default;
  };

  struct Outcome {
    enum class Kind {
      Waiting,  // under way for a while, or waiting for a store that refuses
      Stored,
      Refused,  // not stored; it is tried again
    };
    Kind kind = Kind::Stored;
    Value value;     // what was (or was not) stored
    QString reason;  // why, in words for the administrator (empty: just slow)
    // Nothing newer for this value waits to be written.
    bool last = true;
  };
  using Watcher = std::function<void(const Outcome&)>;

  explicit TRegistryWrites(QObject* parent = nullptr);
  ~TRegistryWrites() override;

  void Write(const std::string& name, const Value& value);
  void SetString(const std::string& name, const std::string& text) {
    Write(name, Value::String(text));
  }
  void SetInteger(const std::string& name, int number) { Write(name, Value::Integer(number)); }
  void SetBool(const std::string& name, bool flag) { Write(name, Value::Bool(flag)); }
  void Delete(const std::string& name) { Write(name, Value::Deleted()); }

  // Runs `read` on the writes' thread, after every write under way; `done`
  // gets its result on the context's thread.
  template <typename Work, typename Done>
  void Read(QObject* context, Work read, Done done) {
    queue_.Post(context, std::move(read), std::move(done));
  }
  // A reading or writing job is under way or waiting to hand its result over.
  bool QueueIdle() const { return queue_.Idle(); }

  // `watcher` hears of every outcome of `name` for as long as `context` lives.
  void Watch(const std::string& name, QObject* context, Watcher watcher);

  // Nothing is waiting, under way or to be tried again.
  bool Idle() const;
  // A change of `name` is not yet stored.
  bool Pending(const std::string& name) const;
  // Before the program ends: writes what waits, for at most `limit_ms`; false
  // when something could not be stored in that time.
  bool Finish(int limit_ms);

  // How long a write may take before its watchers hear that the store is busy,
  // and how soon a refused one is tried again.
  static constexpr int kWaitingAfterMs = 400;
  static constexpr int kRetryAfterMs = 1000;

  // Why the store refused, in the administrator's words.
  static QString Cause(const std::string& error);

 private:
  struct Slot {
    std::optional<Value> next;  // asked for, not yet under way
    bool in_flight = false;
    bool told_waiting = false;  // its watchers know it waits for the store
    int attempt = 0;            // tells a late "waiting" timer of an earlier write apart
  };
  struct Watch_ {
    QPointer<QObject> context;
    Watcher watcher;
  };

  // While the store refuses, one write at a time tries it (the probe); the
  // others wait without costing the store's whole wait each.
  void Start(const std::string& name, bool probe = false);
  void Done(const std::string& name, const Value& value, const std::string& error);
  void ArmProbe();
  void Probe();
  void Tell(const std::string& name, const Outcome& outcome);
  static std::string Key(const std::string& name);

  std::map<std::string, Slot> slots_;         // by name as the store compares it
  std::map<std::string, std::string> names_;  // the name as last written, by key
  std::atomic<bool> refusing_{false};  // the last write was refused; read by the queue's thread too
  QString refusal_;
  bool probe_armed_ = false;
  std::map<std::string, std::vector<Watch_>> watchers_;
  TBackgroundQueue queue_{"Registry writes"};
};

class QWidget;

namespace settings {

// Keeps `editor` truthful about `name`: after a refused write it shows the
// stored value again (`show` with the editor's signals blocked) and `note`
// gets the reason; once the value is stored the note is cleared. `stored` is
// what the editor was loaded with, when that came from the store.
void FollowStoredValue(TRegistryWrites& writes, const std::string& name, QWidget* editor,
                       const std::optional<TRegistryWrites::Value>& stored,
                       std::function<void(const TRegistryWrites::Value&)> show,
                       std::function<void(const QString& note)> note);

}  // namespace settings
