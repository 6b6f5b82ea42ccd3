"""Access keys and the jobs they registered.

Revision ID: 0001
Revises:
Create Date: 2025-12-14
"""

import sqlalchemy as sa
from alembic import op

revision = "0001"
down_revision = None
branch_labels = None
depends_on = None


def upgrade() -> None:
    op.create_table(
        "access_keys",
        sa.Column("id", sa.Integer, primary_key=True),
        sa.Column("access_key", sa.String(64), nullable=False, unique=True),
        sa.Column("name", sa.String(200), nullable=False),
        sa.Column("secret_hash", sa.String(200), nullable=False),
        sa.Column("created_at", sa.DateTime(timezone=True), nullable=False),
        sa.Column("revoked_at", sa.DateTime(timezone=True), nullable=True),
    )
    op.create_table(
        "jobs",
        sa.Column("seq", sa.BigInteger().with_variant(sa.Integer, "sqlite"), primary_key=True, autoincrement=True),
        sa.Column("id", sa.Uuid, nullable=False, unique=True),
        sa.Column("key_id", sa.Integer, sa.ForeignKey("access_keys.id"), nullable=False),
        sa.Column("download_key", sa.String(64), nullable=False, unique=True),
        sa.Column("created_at", sa.DateTime(timezone=True), nullable=False),
        sa.Column("state", sa.String(16), nullable=False),
        sa.Column("size", sa.BigInteger, nullable=True),
        sa.Column("archive", sa.String(100), nullable=True),
        sa.Column("uploaded_at", sa.DateTime(timezone=True), nullable=True),
    )
    op.create_index("ix_jobs_key_seq", "jobs", ["key_id", "seq"])
    op.create_index("ix_jobs_state_uploaded", "jobs", ["state", "uploaded_at"])


def downgrade() -> None:
    op.drop_index("ix_jobs_state_uploaded", table_name="jobs")
    op.drop_index("ix_jobs_key_seq", table_name="jobs")
    op.drop_table("jobs")
    op.drop_table("access_keys")
