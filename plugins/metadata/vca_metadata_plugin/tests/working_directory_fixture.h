#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <vek/mediaserver_plugins/metadata/vca/manifest.h>

namespace vek::mediaserver_plugins::metadata::vca::test {

// The external manifest is read relative to the working directory: each test gets an empty
// one of its own, and can put a manifest file there.
class WorkingDirectoryTest: public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_directory.isValid());
        m_previous = QDir::currentPath();
        ASSERT_TRUE(QDir::setCurrent(m_directory.path()));
    }

    void TearDown() override { QDir::setCurrent(m_previous); }

    void writeExternal(const QByteArray& content)
    {
        ASSERT_TRUE(QDir().mkpath("plugins/vca"));
        QFile file(QString::fromLatin1(kExternalManifestPath));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(content), content.size());
    }

    QTemporaryDir m_directory;
    QString m_previous;
};

} // namespace vek::mediaserver_plugins::metadata::vca::test
