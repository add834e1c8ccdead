// One settings application per user: the first start holds a lock in a private runtime
// folder and listens there; a later start hands its activation to it and ends.
#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>
#include <memory>
#include <optional>

namespace havrel::settings {

// The agent's runtime folder, by the agent's own rule (src/common/private_folder.h):
// $XDG_RUNTIME_DIR/havrel when XDG_RUNTIME_DIR is an absolute folder of this user's that
// no one else may enter, else ~/.havrel/run (/tmp/havrel-<uid> only without a home
// folder); created 0700 when missing. None when it, or the state folder holding it, is no
// real folder of this user's (then nothing is kept there).
std::optional<QString> runtimeFolder();

class SingleInstance : public QObject {
    Q_OBJECT

public:
    enum class Role {
        Primary, // holds the lock and listens for activations
        Secondary, // another start holds the lock
        Unguarded, // no private folder or lock: runs without the guard
    };

    // Takes the lock "settings.lock" in the folder without waiting. Works before any
    // QCoreApplication exists; listen() needs one.
    explicit SingleInstance(std::optional<QString> folder);
    ~SingleInstance() override;

    Role role() const { return m_role; }

    // Primary: listens on "settings.sock" in the folder (a stale socket is removed
    // first; a path too long for a socket address is reached through the folder's
    // descriptor), accepting only peers of this user. False when it cannot.
    bool listen();

    // Secondary: asks the primary to bring its window forward, waiting at most
    // `timeoutMs` for it to accept. False when no primary answered.
    bool activatePrimary(int timeoutMs = 2000) const;

signals:
    // A later start (of this user) asked for the window.
    void activationRequested();

private:
    void accept();

    std::optional<QString> m_folder;
    int m_lock = -1;
    Role m_role = Role::Unguarded;
    std::unique_ptr<QLocalServer> m_server;
};

} // namespace havrel::settings
